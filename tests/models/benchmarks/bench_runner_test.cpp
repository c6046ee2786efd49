// The benchmark runner's readers as tables (numbers after a key, the failure
// words, the tool-call verdict, the measurement fields), then runs against
// stand-in servers in a scratch managed runtime on the fixed benchmark port:
// failures, a taken port, a cancel during the readiness wait, a shutdown, the
// save rules and a machine without a GPU.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ipc/run_time.hpp"
#include "models/benchmarks/bench_runner.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "platform/nvml.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "support/fake_sysfs.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// The reader scans text and does not parse JSON. It looks for the quoted key with a colon straight
// after it, then reads one number, so nesting is ignored and the first match wins.
TEST(BenchNumberAfterKey, ReadsTheFirstValueAsText) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<double> want;
  };
  // The closing quote is part of the search, which is why prompt_n does not match prompt_n_total.
  // Blanks and line breaks around the value are skipped, one leading plus is accepted although
  // JSON has none, and a number followed by other characters, as in 12x, gives no value. The end
  // of the text also ends a number.
  const Case cases[] = {
      {R"({"timings":{"prompt_n":12,"prompt_ms":3.5}})", "prompt_n", 12},
      {R"({"prompt_ms":3.5})", "prompt_ms", 3.5},
      {R"({"a":{"predicted_n":4},"predicted_n":9})", "predicted_n", 4},  // the first occurrence anywhere
      {R"({"predicted_n":  7  ,"x":1})", "predicted_n", 7},
      {"{\"predicted_n\":\n 8\n}", "predicted_n", 8},
      {R"({"n":12e1})", "n", 120},
      {R"({"n":-2.5})", "n", -2.5},
      {R"({"n":+4})", "n", 4},
      {R"({"n":+-4})", "n", std::nullopt},
      {R"({"n":"12"})", "n", std::nullopt},
      {R"({"n":12x})", "n", std::nullopt},
      {R"({"n":})", "n", std::nullopt},
      {R"({"n" :12})", "n", std::nullopt},  // the colon must follow the quote
      {R"({"prompt_n_total":5})", "prompt_n", std::nullopt},
      {R"({"other":1})", "n", std::nullopt},
      {R"({"n":3)", "n", 3},  // cut at the end of the text
  };
  for (const auto& c : cases) EXPECT_EQ(json_number_after_key(c.text, c.key), c.want) << c.text << " / " << c.key;
}

// The rules run in a fixed order: lost device, memory, timeout, crash, then a plain error word.
// Words in the log therefore outrank the two flags, except for the error word, which counts only
// when neither flag is set.
TEST(BenchFailureWords, FirstRuleThatApplies) {
  struct Case {
    const char* log;
    bool timed_out, crashed;
    const char* want;
  };
  // Matching ignores case. The first row holds both a lost device and a memory error and must give
  // device_lost. "out of memory" needs cuda, vulkan or alloc in the log to count as oom; alone it
  // falls through to the flags, giving crash or an empty reason.
  const Case cases[] = {
      {"ggml_vulkan: Device Lost\nCUDA error: out of memory", false, false, "device_lost"},
      {"vk::DeviceLostError ... DEVICE LOST", true, true, "device_lost"},
      {"ErrorOutOfDeviceMemory", false, true, "oom"},
      {"allocation failed: out of device memory", false, false, "oom"},
      {"CUDA error: out of memory\n", true, true, "oom"},
      {"ggml_backend_cuda_buffer_type_alloc_buffer: allocating ... Out Of Memory", false, false, "oom"},
      {"out of memory", false, true, "crash"},  // no cuda, vulkan or alloc beside it
      {"out of memory", false, false, ""},
      {"error: something", true, true, "timeout"},
      {"error: something", false, true, "crash"},
      {"main: ERROR loading model", false, false, "backend"},
      {"server is listening", false, false, ""},
      {"", false, false, ""},
      {"device  lost", false, false, ""},  // two spaces do not count
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_bench_failure(c.log, c.timed_out, c.crashed), c.want)
        << c.log << " timed_out=" << c.timed_out << " crashed=" << c.crashed;
}

// A call counts only when its function is named echo and its arguments hold a string under "text".
// The arguments may be a JSON object or a string that itself holds JSON, since both forms are
// accepted here.
TEST(BenchToolAnswer, OnlyARealCallOfEcho) {
  // Wraps a message in a complete response. The finish reason says tool_calls in every row,
  // including those without a call, so the verdict cannot rest on that field.
  const auto answer = [](const std::string& message) {
    return R"({"choices":[{"index":0,"message":)" + message + R"(,"finish_reason":"tool_calls"}],"object":"chat.completion"})";
  };
  struct Case {
    std::string text;
    bool want;
  };
  // The refused rows cover plain text, an empty list, another function name, a number in place of
  // the text, and arguments that break off after the colon. The last wrapped row has a valid call
  // but also the words for a lost device, and those words overrule the call.
  const Case cases[] = {
      {answer(R"({"role":"assistant","content":null,"tool_calls":[{"type":"function","id":"c1","function":{"name":"echo","arguments":"{\"text\":\"ok\"}"}}]})"),
       true},
      {answer(R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"echo","arguments":{"text":"ok"}}}]})"),
       true},
      {answer(R"({"role":"assistant","content":"ok"})"), false},
      {answer(R"({"role":"assistant","content":"","tool_calls":[]})"), false},
      {answer(R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"shout","arguments":"{\"text\":\"ok\"}"}}]})"),
       false},
      {answer(R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"echo","arguments":"{\"text\":7}"}}]})"),
       false},
      {answer(R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"echo","arguments":"{\"text\":"}}]})"),
       false},
      {answer(R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"echo","arguments":"{\"text\":\"ok\"}"}}],"content":"vk: Device Lost"})"),
       false},
      {R"({"error":{"code":500,"message":"tool_calls are not supported"}})", false},
      {"tool_calls: echo ok", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_answer_ok(c.text), c.want) << c.text;
}

// First the reading of one response, then the way two measurements, the cold one and the warm one,
// fill a summary.
TEST(BenchMeasurement, FieldsFromTheServersTimings) {
  const std::string ok =
      R"({"choices":[],"timings":{"prompt_n":21,"prompt_ms":0.4,"predicted_n":16,"predicted_ms":80,"predicted_per_second":200.5}})";
  const auto m = bench_measurement_of(ok);
  ASSERT_TRUE(m);
  // A prompt_ms of 0.4 becomes 0, because times and counts are cut to whole numbers; the rate
  // stays a double.
  EXPECT_EQ(*m, (BenchMeasurement{21, 0, 16, 200.5}));
  // Without at least one generated token, or without a rate, there is no measurement at all.
  // Missing prompt figures are tolerated and read as 0, as the bare text below shows.
  EXPECT_EQ(bench_measurement_of(R"({"timings":{"prompt_n":21,"predicted_n":0,"predicted_per_second":1}})"), std::nullopt);
  EXPECT_EQ(bench_measurement_of(R"({"timings":{"prompt_n":21,"predicted_n":3}})"), std::nullopt);
  const auto bare = bench_measurement_of(R"({"predicted_n":3.9,"predicted_per_second":5})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (BenchMeasurement{0, 0, 3, 5}));
  // Values outside the target range are clamped before conversion, because casting an out-of-range
  // double to an unsigned integer is undefined. 1e12 and 1e30 become 4294967295, and -3 becomes 0.
  const auto huge = bench_measurement_of(R"({"prompt_n":1e12,"prompt_ms":-3,"predicted_n":1e30,"predicted_per_second":5})");
  ASSERT_TRUE(huge);
  EXPECT_EQ(*huge, (BenchMeasurement{4294967295u, 0, 4294967295u, 5}));

  struct Case {
    std::optional<BenchMeasurement> first, second;
    std::optional<double> prompt_tps;
    bool warm_cached;
  };
  // The prompt rate is tokens * 1000 / max(ms, 1): 20 tokens in 4 ms give 5000, and 5 tokens are
  // below the minimum of 8 and give none. The second request counts as cached when it read more
  // than 2 prompt tokens fewer than the first: 17 against 20 does, 18 does not. With either
  // measurement missing it is not cached.
  const Case cases[] = {
      {BenchMeasurement{21, 0, 16, 200}, BenchMeasurement{1, 0, 16, 210}, 21000.0, true},
      {BenchMeasurement{20, 4, 16, 200}, BenchMeasurement{17, 4, 16, 210}, 5000.0, true},
      {BenchMeasurement{20, 4, 16, 200}, BenchMeasurement{18, 4, 16, 210}, 5000.0, false},  // exactly 2 below
      {BenchMeasurement{5, 1, 16, 200}, BenchMeasurement{1, 1, 16, 210}, std::nullopt, true},
      {BenchMeasurement{8, 2, 16, 200}, std::nullopt, 4000.0, false},
      {std::nullopt, BenchMeasurement{1, 1, 16, 210}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    BenchSummary s;
    fill_bench_measurements(s, c.first, c.second);
    EXPECT_EQ(s.prompt_tps, c.prompt_tps);
    EXPECT_EQ(s.warm_cached, c.warm_cached);
    // The token counts and the uncached rate come from the first measurement alone; the second
    // supplies only the warm rate. A missing measurement must leave its fields without a value and
    // not at 0.
    EXPECT_EQ(s.prompt_tokens, c.first ? std::optional(c.first->prompt_n) : std::nullopt);
    EXPECT_EQ(s.generated_tokens, c.first ? std::optional(c.first->predicted_n) : std::nullopt);
    EXPECT_EQ(s.uncached_tps, c.first ? std::optional(c.first->predicted_per_second) : std::nullopt);
    EXPECT_EQ(s.warm_tps, c.second ? std::optional(c.second->predicted_per_second) : std::nullopt);
  }
}

TEST(BenchFixedTexts, BodiesAndFileNameParts) {
  // The length is pinned so that an accidental edit of the request text shows up here.
  EXPECT_EQ(kBenchToolBody.size(), 274u);
  // The first blank in the body is the one after the first word of the message, so the JSON before
  // it is written without any spaces.
  EXPECT_EQ(kBenchMeasureBody.find(' '), std::string_view("{\"messages\":[{\"role\":\"user\",\"content\":\"Reponds").size());
  // A trailing slash is ignored, so "/models/dir/" gives "dir". An empty path, the root and the
  // dot names have no file name; the save test below relies on this to have a record dropped.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/models/a.gguf", "a.gguf"}, {"a.gguf", "a.gguf"}, {"/models/dir/", "dir"}, {"", std::nullopt},
      {"/", std::nullopt},          {"/models/..", std::nullopt}, {".", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(bench_file_name_part(path), want) << path;
}

// Three separate readers: the growth of swap during a run, the swap figures from meminfo, and the
// pairing of device figures with GPU ids.
TEST(BenchMachineReadings, SwapGrowthAndGpuRows) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Case {
    BenchSwap before, after;
    std::optional<bool> want;
  };
  // If either reading has no swap at all there is nothing to compare, so the answer is no value
  // and not false. The growth must exceed 256 MiB: from 100 to 356 MiB is exactly 256 and stays
  // false, one byte more is true. The last row shrinks from 900 to 100 MiB, which must not wrap
  // around in unsigned arithmetic and look like growth.
  const Case cases[] = {
      {{0, 0}, {8192 * MiB, 4096 * MiB}, std::nullopt},
      {{8192 * MiB, 0}, {0, 0}, std::nullopt},
      {{8192 * MiB, 100 * MiB}, {8192 * MiB, 356 * MiB}, false},  // exactly 256 MiB more
      {{8192 * MiB, 100 * MiB}, {8192 * MiB, 356 * MiB + 1}, true},
      {{8192 * MiB, 900 * MiB}, {8192 * MiB, 100 * MiB}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(bench_pagefile_observed(c.before, c.after), c.want) << c.after.used;

  test::FakeSysfs machine;
  // 4194304 kB are 4096 MiB and 1048576 kB are 1024 MiB, so used is the difference, 3072 MiB.
  machine.write_proc("meminfo", "MemTotal: 16777216 kB\nSwapTotal: 4194304 kB\nSwapFree: 1048576 kB\n");
  const auto swap = bench_swap_figures();
  EXPECT_EQ(swap.total, 4096 * MiB);
  EXPECT_EQ(swap.used, 3072 * MiB);

  const std::vector<platform::NvmlDeviceFigures> one{{"NVIDIA GeForce RTX 3060", 900 * MiB, 37.0f}};
  const std::vector<platform::NvmlDeviceFigures> two{{"NVIDIA GeForce RTX 4090", std::nullopt, std::nullopt},
                                                     {"Quadro P5000", 5 * MiB, 1.0f}};
  // Rows follow the devices, and the ids are matched by position. One device with two ids takes
  // the first id, "nvidia-1", and the other is ignored.
  EXPECT_EQ(bench_gpu_rows(one, {"nvidia-1", "nvidia-0"}),
            (std::vector<BenchGpu>{{"nvidia-1", "RTX 3060", 900 * MiB, 37.0f}}));
  EXPECT_EQ(bench_gpu_rows(one, {}), (std::vector<BenchGpu>{{"", "RTX 3060", 900 * MiB, 37.0f}}));
  // A device beyond the end of the id list keeps its row with an empty id. Readings the library
  // did not give stay without a value.
  EXPECT_EQ(bench_gpu_rows(two, {"nvidia-0"}),
            (std::vector<BenchGpu>{{"nvidia-0", "RTX 4090", std::nullopt, std::nullopt}, {"", "Quadro P5000", 5 * MiB, 1.0f}}));
  EXPECT_TRUE(bench_gpu_rows({}, {"nvidia-0"}).empty());
}

// A listener on 127.0.0.1:port for as long as it lives.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) {
    // Close-on-exec keeps a server started while the holder lives from inheriting the listening
    // socket, which would hold the port after the holder is gone.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Address reuse lets the bind succeed while connections from an earlier test on the same fixed
    // port are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // ok_ needs both steps. Tests assert on it, since without a real listener a passing result
    // would say nothing about a taken port.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Stand-in servers: shell scripts installed as the runtime's CUDA build.
class BenchRunnerPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (data / "data").string());
    env.set("MVD_MODEL_BENCHMARK", (data / "model-benchmark.json").string());
    env.set("MVD_MODEL_PLACEMENT", (data / "model-placement.json").string());
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "runtime").string());
    machine.write_proc("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    // The path names a file that does not exist, so no NVIDIA device is found unless a test calls
    // fixture_gpu(). Tests that hand over a BenchMachine themselves do not need the library.
    platform::set_nvml_library_for_tests((data / "no-nvml.so").string());
    install_runtime_package_lookup(managed_runtime_package_facts);
    // Short limits, so a server that does not get ready fails quickly. Tests that need a longer
    // wait set their own limits after SetUp.
    set_bench_wait_limits_for_tests({20, 20, 20ms});
    reset_bench_state_for_tests();
    data.write("Tiny-Q8_0.gguf", std::string(4096, 'g'));
    model = (data / "Tiny-Q8_0.gguf").string();
    // The same card that fixture_gpu() lists, so variants built by hand and variants planned from
    // the inventory get the same tuning key.
    gpu.id = "nvidia-0";
    gpu.vendor = "nvidia";
    gpu.name = "NVIDIA GeForce RTX 3060";
    gpu.backend = "cuda";
    gpu.compatible = true;
    gpu.vram_bytes = 12ull << 30;
    gpu.device_index = 0;
  }
  void TearDown() override {
    // Comes first and must run while the scratch folder still exists, since the pid is read from a
    // file in it. It ends a sleeping server that a failed test left behind.
    kill_started();
    set_bench_wait_limits_for_tests({});
    platform::set_nvml_library_for_tests("");
    install_runtime_package_lookup({});
  }
  // The stand-in writes its pid, working folder, arguments and GPU choice,
  // then runs `rest`.
  void install_server(const std::string& rest) {
    test::RuntimePackage pkg(data / "runtime");
    // $$ is the shell's own pid, and it stays valid when `rest` uses exec, because exec replaces
    // the program and keeps the process. pwd -P resolves links so that the folder can be compared
    // with a canonical path.
    const std::string script = "#!/bin/sh\necho $$ > '" + (data / "pid").string() + "'\necho \"$(pwd -P) $CUDA_VISIBLE_DEVICES $*\" > '" +
                               (data / "args").string() + "'\n" + rest;
    pkg.main_executable("bin/llama-server", script);
    // The same script serves as the main build and the CUDA build, but in different folders. The
    // working folder it writes down therefore tells which of the two was launched.
    pkg.variant("nvidia", "cuda/llama-server", script);
    pkg.write_manifest();
  }
  void fixture_gpu() {
    data.write("nvml-script", "driver 580.97\ndevice NVIDIA GeForce RTX 3060\ntotal " + std::to_string(12ull << 30) +
                                  "\nfree " + std::to_string(11000ull << 20) + "\ncc 8 6\n");
    env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
    // Replaces the missing library from SetUp. The script file and its variable are set up first,
    // so they are in place when the library is loaded.
    platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  }
  pid_t started_pid() const {
    // Returns 0 when no server has started. The shell creates the file before echo fills it, and
    // atoi turns an empty text into 0 as well, so a half-written file reads as not started.
    if (!std::filesystem::exists(data / "pid")) return 0;
    return static_cast<pid_t>(std::atoi(data.read("pid").c_str()));
  }
  bool wait_started(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (started_pid() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    // Reads the pid once more after the loop, so a server that started right at the limit still
    // counts.
    return started_pid() != 0;
  }
  // Signal 0 sends nothing and only tests whether the process exists. A child that has exited but
  // was not waited for still exists, so expecting false here also requires the runner to have
  // reaped it. The pid > 0 test matters because kill(0, ...) addresses the caller's own process
  // group.
  static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }
  void kill_started() const {
    // A negative pid addresses the whole process group, which takes children of the script along;
    // this works because the server leads its own group. For pid 0 the call would hit the test
    // program itself, hence the condition.
    if (const pid_t pid = started_pid(); pid > 0) ::kill(-pid, SIGKILL);
  }
  BenchMachine machine_with_gpu() const { return {{gpu}, {}}; }
  // 8192 tokens of context and 64 GPU layers on the one card, with everything else left at its
  // default. These are the ngl64 and ctx8192 parts of the expected key.
  BenchVariant variant() const { return new_bench_variant("cuda", {gpu}, 8192, 64, "none", {}, "standard"); }

  test::TempDir data;
  test::ScopedEnv env;
  test::FakeSysfs machine;
  GpuDevice gpu;
  std::string model;
};

// Runs one variant directly, without the worker, and checks that each way of failing still yields
// a complete record and leaves no process behind.
TEST_F(BenchRunnerPorts, ServersThatFail) {
  struct Case {
    const char* name;
    std::string rest;
    const char* reason;
  };
  // The log decides before the exit does: exit 1 with a CUDA memory message is oom, exit 3 with a
  // harmless line is crash. A server that stays up but does not get ready is timeout, unless its
  // log has an error line, in which case the reason is backend.
  const Case cases[] = {
      {"exits at once", "echo 'loading model' >&2\nexit 3\n", "crash"},
      {"exits with a memory error", "echo 'CUDA error: out of memory' >&2\nexit 1\n", "oom"},
      {"never ready", "exec sleep 30\n", "timeout"},
      {"never ready with an error", "echo 'error: failed to load backend' >&2\nexec sleep 30\n", "backend"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the pid of the previous case; otherwise wait_started() would be satisfied by a
    // process that has long ended.
    std::filesystem::remove(data / "pid");
    install_server(c.rest);
    const auto record = bench_run_variant(model, variant(), machine_with_gpu());
    EXPECT_EQ(record.summary.reason, c.reason);
    EXPECT_FALSE(record.summary.stable);
    EXPECT_FALSE(record.summary.uncached_tps);
    EXPECT_EQ(record.tuning_key, "cuda|nvidia-0|none||ngl64|fa|kv/|b0|t-1|fitoff|ctx8192");
    EXPECT_EQ(record.model_digest, models::model_file_digest(model));
    EXPECT_EQ(record.runtime_version, "b10793");
    ASSERT_TRUE(wait_started(1s));
    EXPECT_FALSE(alive(started_pid())) << "the server's group is ended";
    // The leading 0 is the CUDA_VISIBLE_DEVICES value for nvidia-0. Parts of the tuning key that
    // are empty or at their default, such as kv/, b0 and t-1, add no argument, while fitoff
    // becomes --fit off.
    EXPECT_EQ(data.read("args"), std::filesystem::canonical(data / "runtime/cuda").string() +
                                     " 0 -m " + model +
                                     " --host 127.0.0.1 --port 18141 --ctx-size 8192 --n-gpu-layers 64 "
                                     "--split-mode none --fit off\n");
  }
}

TEST_F(BenchRunnerPorts, ATakenPortLaunchesNothing) {
  install_server("exec sleep 30\n");
  PortHolder holder(kBenchPort);
  ASSERT_TRUE(holder.ok());
  const auto record = bench_run_variant(model, variant(), machine_with_gpu());
  EXPECT_EQ(record.summary.reason, "crash");
  // A startup time of 0 means the server was not seen ready.
  EXPECT_EQ(record.summary.startup_ms, 0u);
  // A script started by mistake would need a moment to write its pid. Without the pause the next
  // check could pass too early.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started_pid(), 0) << "no server was started";
}

// A stand-in that answers /health and every POST with a call of "echo",
// keeping the last body it was sent.
std::string tool_server(const std::filesystem::path& body_file) {
  // With "-" python reads the program from the here-document, and "$@" hands on the server's
  // arguments so that it can find --port. The quoted 'PY' stops the shell from expanding anything
  // in the program. exec keeps the pid already written, so the checks on that pid apply to python.
  return "exec python3 - \"$@\" <<'PY'\n"
         "import sys, json, http.server\n"
         "port = int(sys.argv[sys.argv.index('--port') + 1])\n"
         "class H(http.server.BaseHTTPRequestHandler):\n"
         "    def do_GET(self): self.reply({'status': 'ok'})\n"
         "    def do_POST(self):\n"
         "        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))\n"
         "        open('" + body_file.string() + "', 'wb').write(body)\n"
         "        call = {'type': 'function', 'function': {'name': 'echo', 'arguments': json.dumps({'text': 'ok'})}}\n"
         "        self.reply({'choices': [{'message': {'role': 'assistant', 'content': None, 'tool_calls': [call]}}]})\n"
         "    def reply(self, obj):\n"
         "        b = json.dumps(obj).encode()\n"
         "        self.send_response(200)\n"
         "        self.send_header('Content-Length', str(len(b)))\n"
         "        self.end_headers()\n"
         "        self.wfile.write(b)\n"
         "    def log_message(self, *a): pass\n"
         "http.server.HTTPServer(('127.0.0.1', port), H).serve_forever()\n"
         "PY\n";
}

TEST_F(BenchRunnerPorts, ToolCheckOnTheSecondPort) {
  install_server(tool_server(data / "body"));
  // The second limit governs the tool check. It is raised because python needs longer to start
  // listening than the short default allows.
  set_bench_wait_limits_for_tests({20, 500, 20ms});
  // The record's tuning key is just the word "key", yet the launch below still has the right
  // context size, so the check builds its command line from the other fields of the record.
  auto winner = bench_record_from_run(model, "", variant(), "key", {});
  const auto verdict = bench_tool_check(model, winner, machine_with_gpu());
  ASSERT_EQ(verdict, std::optional<bool>(true)) << (std::filesystem::exists(data / "args") ? data.read("args") : "");
  // The body must arrive byte for byte, neither reformatted nor cut short.
  EXPECT_EQ(data.read("body"), kBenchToolBody);
  EXPECT_NE(data.read("args").find(" --port 18142 --ctx-size 8192 "), std::string::npos) << data.read("args");
  EXPECT_FALSE(alive(started_pid()));

  // Clears the trace of the first check, so that a pid found later could only come from the second
  // one.
  std::filesystem::remove(data / "pid");
  PortHolder holder(kBenchCheckPort);
  ASSERT_TRUE(holder.ok());
  // A check that could not be made because the port was taken counts as a failed check, false, and
  // not as one that was left out.
  EXPECT_EQ(bench_tool_check(model, winner, machine_with_gpu()), std::optional<bool>(false));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started_pid(), 0) << "nothing is started on a taken port";
}

TEST_F(BenchRunnerPorts, RefusedVariantsAndAMissingBuild) {
  // If launched, this script would write its pid and exit, so the zero pid at the end proves that
  // both variants were turned down before any start.
  install_server("exit 0\n");
  auto bad = variant();
  // A context of 100 is outside the accepted range, which is reported as its own reason, bounds,
  // and not as a server failure.
  bad.context = 100;
  EXPECT_EQ(bench_run_variant(model, bad, machine_with_gpu()).summary.reason, "bounds");
  auto vulkan = variant();
  vulkan.backend = "vulkan";  // the package has no amd build
  EXPECT_EQ(bench_run_variant(model, vulkan, machine_with_gpu()).summary.reason, "backend");
  EXPECT_EQ(started_pid(), 0);
}

TEST_F(BenchRunnerPorts, CancelDuringTheWaitKeepsWhatWasMeasured) {
  fixture_gpu();
  install_server("exec sleep 30\n");
  // The large first limit keeps the readiness wait from running out, so the cancel is what ends
  // it.
  set_bench_wait_limits_for_tests({100000, 20, 20ms});
  std::thread worker([&] { run_model_benchmark(model, "standard", "balanced"); });
  // Kept in a variable and asserted only after join(). A fatal assertion here would leave the
  // function with the thread still joinable, and its destructor would end the whole test program.
  const bool started = wait_started(10s);
  if (started) {
    EXPECT_TRUE(benchmark_running());
    // A snapshot for the comparison after the second call. That call asks for another level and
    // goal, so any write of its own to the progress would show.
    const auto during = bench_progress();
    EXPECT_EQ(during, (BenchProgress{true, "standard", 1, 2, "RTX 3060", "starting", "cuda · 8K", "balanced"}));
    // A second worker returns at once and leaves the progress alone.
    run_model_benchmark(model, "advanced", "speed");
    EXPECT_EQ(bench_progress(), during);
    EXPECT_TRUE(alive(started_pid()));
  }
  // Stands outside the condition so that the worker is released even if no server was seen,
  // otherwise join() would wait for the whole limit.
  request_benchmark_cancel();
  worker.join();
  ASSERT_TRUE(started);
  EXPECT_FALSE(benchmark_running());
  EXPECT_FALSE(alive(started_pid()));
  // The total is 2 while the run is going and 1 once it has ended, and the phase says cancelled
  // instead of done.
  EXPECT_EQ(bench_progress(), (BenchProgress{false, "standard", 1, 1, "", "cancelled", "", "balanced"}));
  const auto stored = load_benchmark_file().records;
  // A cancelled variant is still saved, with its own reason and no startup time, and it does not
  // go on to the tool check.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].summary.reason, "cancelled");
  EXPECT_EQ(stored[0].summary.startup_ms, 0u);
  EXPECT_EQ(stored[0].label, "RTX 3060");
  EXPECT_EQ(stored[0].model_path, model);
  EXPECT_FALSE(stored[0].summary.tool_ok);
}

TEST_F(BenchRunnerPorts, AShutdownEndsTheWorker) {
  fixture_gpu();
  install_server("exec sleep 30\n");
  set_bench_wait_limits_for_tests({100000, 20, 20ms});
  RunTime run_time;
  // Here the run time owns the worker, so the cancel has to come from its shutdown and not from
  // request_benchmark_cancel().
  ASSERT_TRUE(spawn_model_benchmark(run_time, model, "advanced", "speed"));
  ASSERT_TRUE(wait_started(10s));
  run_time.shutdown();
  // Checked without any waiting, so shutdown() must return only after the worker has finished,
  // ended the server's group and saved its record.
  EXPECT_FALSE(benchmark_running());
  EXPECT_FALSE(alive(started_pid()));
  EXPECT_EQ(bench_progress().phase, "cancelled");
  const auto stored = load_benchmark_file().records;
  ASSERT_EQ(stored.size(), 1u) << "the tuning phase and the other variants are skipped";
  EXPECT_EQ(stored[0].summary.reason, "cancelled");
}

TEST_F(BenchRunnerPorts, SaveReplacesTheSameKeyAndDropsNamelessPaths) {
  fixture_gpu();
  install_server("exit 3\n");
  const std::string digest = models::model_file_digest(model);
  const std::string key = "cuda|nvidia-0|none||ngl64|fa|kv/|b0|t-1|fitoff|ctx8192";
  // Sets only the fields that decide whether a record is replaced, plus a reason that serves as
  // its name in the final comparison.
  const auto stored_record = [&](std::string path, std::string d, std::string k, std::string reason) {
    BenchRecord r;
    r.model_path = std::move(path);
    r.model_digest = std::move(d);
    r.tuning_key = std::move(k);
    r.summary.reason = std::move(reason);
    return r;
  };
  // Only the first record matches the coming run in path, digest and key. The second differs in
  // key and the fourth is another file with the same key, so both must stay. The third has a path
  // without a file name and is gone when the file is read back.
  save_benchmark_records({stored_record(model, digest, key, "old"), stored_record(model, digest, "other", "kept"),
                          stored_record("/models/..", digest, "x", "nameless"),
                          stored_record("/elsewhere/b.gguf", "9:ff", key, "other file")});
  run_model_benchmark(model, "standard", "");
  // The phase is done although the server crashed: it tells that the run went through its
  // variants, while the failure stands in the record. An empty goal is passed on as it is.
  EXPECT_EQ(bench_progress(), (BenchProgress{false, "standard", 1, 1, "", "done", "", ""}));
  // The second run must replace the record of the first. If it only added one, the list below
  // would end in two crashes.
  run_model_benchmark(model, "standard", "");
  std::vector<std::string> reasons;
  for (const auto& r : load_benchmark_file().records) reasons.push_back(r.summary.reason);
  // Records that are kept hold their order, and the new one goes to the end, not to the place of
  // the one it replaced.
  EXPECT_EQ(reasons, (std::vector<std::string>{"kept", "other file", "crash"}));
}

// fixture_gpu() is not called, so the inventory is empty and no variant can be planned.
TEST_F(BenchRunnerPorts, WithoutAGpuTheRunFailsAtOnce) {
  install_server("exit 0\n");
  run_model_benchmark(model, "standard", "balanced");
  // The counts stay 0 of 0, and the phase is failed, which sets this apart from a run whose
  // servers failed and which ends as done.
  EXPECT_EQ(bench_progress(), (BenchProgress{false, "standard", 0, 0, "", "failed", "", "balanced"}));
  EXPECT_FALSE(benchmark_running());
  // Nothing was measured, so the benchmark file is not even created.
  EXPECT_FALSE(std::filesystem::exists(data / "model-benchmark.json"));
  EXPECT_EQ(started_pid(), 0);
}

}  // namespace
}  // namespace mvd
