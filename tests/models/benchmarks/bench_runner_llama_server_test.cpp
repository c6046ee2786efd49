// The benchmark runner against the real llama-server with the tiny model.
// Only the GPU is a fixture: the stand-in NVIDIA library lists one RTX 3060
// for the inventory, and the managed runtime lists the processor build as
// its CUDA build too (a processor build takes --n-gpu-layers and ignores
// it). The timings are the server's own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "models/benchmarks/bench_runner.hpp"
#include "models/calibration/loopback_exchange.hpp"
#include "platform/nvml.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "support/dev_dependency.hpp"
#include "support/fake_sysfs.hpp"
#include "support/gguf_writer.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// SetUp points the data, benchmark, placement and runtime paths into one scratch folder, then
// installs process-wide hooks for NVML, the package lookup and the wait limits. Both tests start
// from an empty benchmark file, so they can assert on exact record counts.
class BenchRunnerLlamaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* s = std::getenv("MVD_LLAMA_SERVER");
    // An unset variable, an empty one and a path that does not exist are treated alike. The check
    // has to come before the assignment below, because building a std::string from a null pointer
    // is undefined.
    if (!s || !*s || !std::filesystem::exists(s))
      MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";
    server = s;
    env.set("MVD_DATA_DIR", (data / "data").string());
    env.set("MVD_MODEL_BENCHMARK", (data / "model-benchmark.json").string());
    env.set("MVD_MODEL_PLACEMENT", (data / "model-placement.json").string());
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "runtime").string());
    env.set("LLAMA_ARG_THREADS", "2");  // the machine is shared
    // 16 GiB in total, 8 GiB available and no swap. The zero SwapTotal is why the stored record is
    // expected to have no pagefile reading.
    machine.write_proc("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    // Sizes in the script are plain bytes: 12 GiB in total and 11000 MiB free.
    data.write("nvml-script", "driver 580.97\ndevice NVIDIA GeForce RTX 3060\ntotal " + std::to_string(12ull << 30) +
                                  "\nfree " + std::to_string(11000ull << 20) + "\ncc 8 6\n");
    env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
    platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
    install_runtime_package_lookup(managed_runtime_package_facts);
    auto pkg = test::real_llama_package(data / "runtime", server);
    // The package gets a second variant that points at the same binary, so a CUDA launch finds a
    // server. The manifest is written after these edits, otherwise the variant would exist in
    // memory only.
    pkg.manifest.variants.push_back("nvidia");
    pkg.manifest.variant_executables["nvidia"] = "bin/llama-server";
    pkg.write_manifest();
    model = test::write_tiny_llama_gguf(data / "tiny.gguf").string();
    set_bench_wait_limits_for_tests({900, 900, 100ms});
    // Progress and the running flag outlive a test, so they are cleared before each one.
    reset_bench_state_for_tests();
  }
  // GoogleTest calls this even when SetUp skipped early, so it only puts hooks back to their
  // defaults and relies on nothing SetUp created.
  void TearDown() override {
    set_bench_wait_limits_for_tests({});
    platform::set_nvml_library_for_tests("");
    install_runtime_package_lookup({});
  }
  static std::string log_tail(const std::filesystem::path& log) {
    std::string text = test::read_file(log);
    // A model load can log a lot. Only the last 3000 bytes go into a failure message, where the
    // reason for an exit is most likely to be.
    return text.size() > 3000 ? text.substr(text.size() - 3000) : text;
  }

  std::string server;
  // Members are destroyed in reverse order, so env goes before the folder its values point into.
  test::TempDir data;
  test::ScopedEnv env;
  test::FakeSysfs machine;
  std::string model;
};

TEST_F(BenchRunnerLlamaServer, StandardRunKeepsTheServersOwnFigures) {
  run_model_benchmark(model, "standard", "balanced");
  EXPECT_FALSE(benchmark_running());
  // At the end the device and variant texts are empty again, while the level, the goal and the 1
  // of 1 count stay readable.
  EXPECT_EQ(bench_progress(), (BenchProgress{false, "standard", 1, 1, "", "done", "", "balanced"}));
  const auto stored = load_benchmark_file().records;
  ASSERT_EQ(stored.size(), 1u);
  const auto& r = stored[0];
  EXPECT_EQ(r.tuning_key, "cuda|nvidia-0|none||ngl64|fa|kv/|b0|t-1|fitoff|ctx8192");
  // The label is the device name without its "NVIDIA GeForce " prefix.
  EXPECT_EQ(r.label, "RTX 3060");
  EXPECT_EQ(r.gpu_ids, std::vector<std::string>{"nvidia-0"});
  EXPECT_EQ(r.summary.reason, "") << "a clean run's log holds no error";
  EXPECT_TRUE(r.summary.stable);
  EXPECT_EQ(r.summary.context, 8192u);
  EXPECT_GT(r.summary.startup_ms, 0u);
  ASSERT_TRUE(r.summary.ram_bytes);
  EXPECT_GT(*r.summary.ram_bytes, 1u << 20);
  EXPECT_TRUE(r.summary.gpus.empty()) << "the stand-in library lists no process";
  EXPECT_FALSE(r.summary.pagefile_observed) << "no swap on the fixture machine";
  // tool_ok has three states: no value means the check was not made, false means it was made and
  // no valid call came back. Hence the test for a value first, then for false.
  ASSERT_TRUE(r.summary.tool_ok) << "the winner gets the tool-call check";
  EXPECT_FALSE(*r.summary.tool_ok) << "the tiny model answers text";
  ASSERT_TRUE(r.summary.uncached_tps && r.summary.warm_tps);
  EXPECT_GT(*r.summary.uncached_tps, 0);
  EXPECT_GT(*r.summary.warm_tps, 0);

  // The same command line started here answers the same request with the
  // same counts (same prompt, greedy, at most 16 tokens).
  const auto port = free_loopback_port();
  ASSERT_TRUE(port) << port.message();
  // The arguments are rebuilt from the stored record, so this also shows that a record holds
  // enough to repeat its launch.
  const auto args = bench_launch_args(variant_from_record(r));
  ASSERT_TRUE(args.ok());
  std::vector<std::string> argv{server, "-m", model, "--host", "127.0.0.1", "--port", std::to_string(*port)};
  argv.insert(argv.end(), args.args.begin(), args.args.end());
  const auto log = data / "own.log";
  test::ServerGroup group(argv, log);
  ASSERT_TRUE(group.started());
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    // Checked on each turn, so a server that dies while loading fails at once with its log instead
    // of using up the 90 seconds.
    ASSERT_TRUE(group.alive()) << log_tail(log);
    ready = bench_loopback_exchange(*port, "GET", "/health", std::nullopt).has_value();
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ready) << log_tail(log);
  // This must be the first completion sent to the new server. With nothing cached, prompt_n counts
  // the whole prompt, as it did in the run's first measurement; a repeated request could report
  // fewer prompt tokens.
  const auto answer = loopback_exchange(*port, "POST", "/v1/chat/completions", std::string(kBenchMeasureBody), 60);
  ASSERT_TRUE(answer);
  const auto prompt_n = json_number_after_key(*answer, "prompt_n");
  const auto predicted_n = json_number_after_key(*answer, "predicted_n");
  ASSERT_TRUE(prompt_n && predicted_n) << *answer;
  EXPECT_EQ(r.summary.prompt_tokens, static_cast<std::uint32_t>(*prompt_n));
  EXPECT_EQ(r.summary.generated_tokens, static_cast<std::uint32_t>(*predicted_n));
  ASSERT_TRUE(r.summary.prompt_tokens && r.summary.prompt_ms);
  // A prompt rate is kept only from 8 prompt tokens up. The time is floored at 1 ms, so 21 tokens
  // in 0 ms give 21 * 1000 / 1 = 21000 tokens per second and not a division by zero.
  if (*r.summary.prompt_tokens >= 8) {
    ASSERT_TRUE(r.summary.prompt_tps);
    EXPECT_DOUBLE_EQ(*r.summary.prompt_tps, *r.summary.prompt_tokens * 1000.0 /
                                                static_cast<double>(std::max<std::uint64_t>(*r.summary.prompt_ms, 1)));
  }
  // The server takes the tools and answers the request; the answer holds no call.
  const auto tool_answer = bench_loopback_exchange(*port, "POST", "/v1/chat/completions", std::string(kBenchToolBody));
  ASSERT_TRUE(tool_answer) << log_tail(log);
  EXPECT_NE(tool_answer->find("\"content\""), std::string::npos) << *tool_answer;
  EXPECT_FALSE(tool_answer_ok(*tool_answer)) << *tool_answer;
  EXPECT_TRUE(group.stop());
}

TEST_F(BenchRunnerLlamaServer, AdvancedRunAddsTheTuningVariants) {
  run_model_benchmark(model, "advanced", "speed");
  EXPECT_EQ(bench_progress().phase, "done");
  const auto stored = load_benchmark_file().records;
  std::vector<std::string> keys;
  for (const auto& r : stored) keys.push_back(r.tuning_key);
  // The order matters too: the plain variant is saved first, then three variants that each change
  // one part of its key. The assertion is fatal because stored[0] is read next.
  ASSERT_EQ(keys, (std::vector<std::string>{
                      "cuda|nvidia-0|none||ngl64|fa|kv/|b0|t-1|fitoff|ctx8192",
                      "cuda|nvidia-0|none||ngl64|faon|kv/|b0|t-1|fitoff|ctx8192",
                      "cuda|nvidia-0|none||ngl64|fa|kvq8_0/q8_0|b0|t-1|fitoff|ctx8192",
                      "cuda|nvidia-0|none||ngl64|fa|kv/|b1024|t-1|fitoff|ctx8192",
                  }));
  EXPECT_TRUE(stored[0].summary.stable) << stored[0].summary.reason;
  int checked = 0;
  // has_value() adds 0 or 1, so this counts the records that were checked, whatever the verdict.
  for (const auto& r : stored) checked += r.summary.tool_ok.has_value();
  EXPECT_EQ(checked, 1) << "only the winner is checked";
}

}  // namespace
}  // namespace mvd
