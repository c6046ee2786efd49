// Local model start to ready through the command layer: `local_model_start`
// sent to mvd-ipc (dispatcher, blocking job, launcher, spawn, readiness
// wait) against a bare start of the same llama-server command line polled
// on /health every 10 ms, interleaved in the same run; target ratio
// <= 1.1. The launcher's readiness wait probes at most every 120 ms but
// probes at once when the server's output says it is listening; the tiny
// model's start takes from under 100 ms to most of a second depending on
// the machine's load. Needs MVD_LLAMA_SERVER.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <limits.h>
#include <stdlib.h>

#include "hardware/placement_store.hpp"
#include "planning/runtime_probes.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/runtime_checks.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using namespace std::chrono_literals;

// The command line the launcher builds for the tiny model on this machine.
double bare_start(const std::string& server, const fs::path& model) {
  const auto port = *mvd::free_loopback_port();
  return mvd::bench::bare_start_to_ready({server, "-m", model.string(), "--host", "127.0.0.1", "--port",
                                          std::to_string(port), "--ctx-size", "2048", "--n-gpu-layers", "0"},
                                         "/dev/null", 10ms,
                                         [port] { return mvd::loopback_get(port, "/health").has_value(); });
}

void BM_local_model_start(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  const std::string real = fs::canonical(server).string();
  mvd::bench::BenchDir dir("mvd-launch-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf");
  mvd::test::real_llama_package(dir.path / "runtime", server);
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  mvd::test::LineProcess tool({MVD_IPC_TOOL});
  const std::string start = R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model.string() + R"("}})";
  const std::string stop = R"({"id":2,"cmd":"local_model_force_stop","args":{"modelFile":")" + model.string() + R"("}})";
  // One start before timing: the executable's help and device list are read
  // once per executable stamp and kept.
  if (tool.ask(start, 120000).value_or("").find("\"ok\":true") == std::string::npos) {
    mvd::bench::skip(state, "local_model_start failed");
    return;
  }
  (void)tool.ask(stop, 30000);
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const double b = bare_start(real, model);
    const auto t0 = Clock::now();
    const auto answer = tool.ask(start, 120000).value_or("");
    const double o = std::chrono::duration<double>(Clock::now() - t0).count();
    if (b < 0 || answer.find("\"ok\":true") == std::string::npos) state.SkipWithError("a start failed");
    (void)tool.ask(stop, 30000);
    bare.push_back(b);
    ours.push_back(o);
    state.SetIterationTime(o);
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "bare_ms", bare);
}
BENCHMARK(BM_local_model_start)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(16);

void BM_instances_for_model(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-key-bench");
  std::vector<mvd::InstanceRecord> records(1000);
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto file = dir.path / ("model-" + std::to_string(i) + ".gguf");
    std::ofstream(file) << "GGUF";
    records[i].id = "inst-" + std::to_string(i);
    records[i].model_file = file.string();
  }
  const std::string wanted = records[500].model_file;
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [&] { return mvd::instances_for_model(records, wanted).size() == 1; }, "bare_ms",
      [&] {
        char out[PATH_MAX];
        bool ok = ::realpath(wanted.c_str(), out) != nullptr;
        for (const auto& r : records) ok = ::realpath(r.model_file.c_str(), out) != nullptr && ok;
        return ok;
      });
}
BENCHMARK(BM_instances_for_model)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_warm_runtime_probe(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  mvd::bench::BenchDir dir("mvd-probe-bench");
  mvd::test::real_llama_package(dir.path / "runtime", server);
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  if (!mvd::planning::probe_runtime_backend("cpu")) {
    mvd::bench::skip(state, "no processor build");
    return;
  }
  const auto exe = dir.path / "runtime" / "bin" / "llama-server";
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [] { return mvd::planning::probe_runtime_backend("cpu").has_value(); }, "bare_ms",
      [&] { return mvd::binary_file_stamp(exe).ok(); });
}
BENCHMARK(BM_warm_runtime_probe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void print_summary(const mvd::bench::Runs& runs) {
  if (auto c = runs.counters_of("BM_instances_for_model"); !c.empty())
    std::printf("records of one model among 1,000 (medians): %.2f ms, 1,001 bare realpath calls %.2f ms, ratio %.2f "
                "(target <= 1.30)\n",
                double(c["ours_ms"]), double(c["bare_ms"]), double(c["ratio"]));
  if (auto c = runs.counters_of("BM_warm_runtime_probe"); !c.empty())
    std::printf("warm runtime probe (medians): %.3f ms, one executable stamp %.3f ms, ratio %.1f\n",
                double(c["ours_ms"]), double(c["bare_ms"]), double(c["ratio"]));
  auto counters = runs.counters_of("BM_local_model_start");
  if (!counters.empty())
    std::printf("local_model_start to ready (medians): through mvd-ipc %.1f ms, bare start %.1f ms, ratio %.2f "
                "(target <= 1.10)\n",
                double(counters["ours_ms"]), double(counters["bare_ms"]), double(counters["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
