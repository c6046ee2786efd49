// The benchmark runner on a real llama-server with the tiny model. Its
// measurement request against the same body POSTed through libcurl on a
// fresh connection, interleaved in one run; target ratio <= 1.1. Then,
// printed without a target, a variant's start-up time as the runner records
// it (one-second readiness polls) against a bare start of the same command
// line polled every 10 ms. Needs MVD_LLAMA_SERVER and the ports 18141 free.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "models/benchmarks/bench_runner.hpp"
#include "models/calibration/loopback_exchange.hpp"
#include "runtime/loopback_socket.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"
#include "support/runtime_package.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Taken means that something accepts a connection within 200 ms; a port that is bound but not
// listening counts as free.
bool port_in_use(std::uint16_t port) {
  mvd::LoopbackSocket s;
  return s.connect(port, 200ms);
}

// The server and model come first and the variant's own launch arguments last. Both benchmarks
// build their direct starts here, so those differ only in the model path and log.
std::vector<std::string> command_line(const std::string& server, const std::string& model,
                                      const mvd::BenchVariant& variant) {
  std::vector<std::string> argv{server, "-m", model, "--host", "127.0.0.1", "--port", std::to_string(mvd::kBenchPort)};
  const auto args = mvd::bench_launch_args(variant);
  argv.insert(argv.end(), args.args.begin(), args.args.end());
  return argv;
}

// A hand-written GPU entry, so the variant does not depend on detecting a card. The `ull` matters:
// `12 << 30` would overflow int, while this gives 12,884,901,888 bytes.
mvd::BenchVariant tiny_variant() {
  mvd::GpuDevice gpu;
  gpu.id = "nvidia-0";
  gpu.name = "NVIDIA GeForce RTX 3060";
  gpu.backend = "cuda";
  gpu.vram_bytes = 12ull << 30;
  return mvd::new_bench_variant("cuda", {gpu}, 8192, 64, "none", {}, "standard");
}

// Seconds until /health answers, polled every `step`; negative when
// the server ends or 120 s pass first.
double start_to_ready_s(const std::vector<std::string>& argv, const fs::path& log, std::chrono::milliseconds step) {
  // The clock starts before the process does, so launching it counts as start-up time.
  const auto t0 = mvd::bench::Clock::now();
  mvd::test::ServerGroup group(argv, log);
  while (!mvd::bench_loopback_exchange(mvd::kBenchPort, "GET", "/health", std::nullopt)) {
    // Checking that the server is alive ends the wait at once after a crash instead of after 120
    // s. The -1 cannot be mistaken for a time, and the caller tests for a negative value.
    if (!group.alive() || mvd::bench::Clock::now() - t0 > 120s) return -1;
    std::this_thread::sleep_for(step);
  }
  // Read before `stop`, so shutting the server down is not counted. The result can be late by
  // about one `step` plus the time of the exchange.
  const double s = mvd::bench::seconds(mvd::bench::Clock::now() - t0);
  group.stop();
  return s;
}

void BM_measure_against_http_client(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  // A server already on this port could answer /health in place of the one started below, and the
  // benchmark would then measure the wrong process.
  if (port_in_use(mvd::kBenchPort)) return mvd::bench::skip(state, "port 18141 is taken");
  ::setenv("LLAMA_ARG_THREADS", "2", 1);
  mvd::bench::BenchDir dir("mvd-bench-runner-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf");
  // LLAMA_ARG_THREADS has to be set before this line, as a later setenv cannot reach a process
  // that is already running.
  mvd::test::ServerGroup group(command_line(server, model.string(), tiny_variant()), dir.path / "server.log");
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!mvd::bench_loopback_exchange(mvd::kBenchPort, "GET", "/health", std::nullopt)) {
    if (!group.alive() || std::chrono::steady_clock::now() > deadline)
      return mvd::bench::skip(state, "llama-server did not become ready");
    std::this_thread::sleep_for(50ms);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(mvd::kBenchPort) + "/v1/chat/completions";
  const std::string body(mvd::kBenchMeasureBody);
  // Both sides talk to the one server that is already up, so process start and model load stay out
  // of the figures. Each side returns whether its request succeeded.
  mvd::bench::interleaved_median_ratio(
      state, "measure_ms", [&] { return mvd::bench_measure().has_value(); }, "client_ms",
      [&] { return mvd::bench::bare_post(url, body); });
}
BENCHMARK(BM_measure_against_http_client)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(60);

// Each round runs the variant through the runner and then starts the same variant directly, so
// slow changes in machine load touch both series.
void BM_startup_against_bare_start(benchmark::State& state) {
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  if (port_in_use(mvd::kBenchPort)) return mvd::bench::skip(state, "port 18141 is taken");
  ::setenv("LLAMA_ARG_THREADS", "2", 1);
  mvd::bench::BenchDir dir("mvd-bench-runner-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf").string();
  auto pkg = mvd::test::real_llama_package(dir.path / "runtime", server);
  // The variant name and its executable must both be entered before `write_manifest`, or the
  // manifest on disk would lack them when the runner uses the package.
  pkg.manifest.variants.push_back("nvidia");
  pkg.manifest.variant_executables["nvidia"] = "bin/llama-server";
  pkg.write_manifest();
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  const auto variant = tiny_variant();
  const mvd::BenchMachine machine{{}, {}};
  std::vector<double> ours, bare;
  for (auto _ : state) {
    const auto record = mvd::bench_run_variant(model, variant, machine);
    // A non-empty reason marks a failed variant. Returning here skips the medians below, so no
    // ratio is formed from a partial series.
    if (!record.summary.reason.empty()) {
      state.SkipWithError(("the variant failed: " + record.summary.reason).c_str());
      return;
    }
    // Milliseconds become seconds to match `start_to_ready_s`: 2500 becomes 2.5.
    ours.push_back(static_cast<double>(record.summary.startup_ms) / 1000.0);
    const double b = start_to_ready_s(command_line(server, model, variant), dir.path / "bare.log", 10ms);
    if (b < 0) {
      state.SkipWithError("the bare start did not become ready");
      return;
    }
    bare.push_back(b);
    // Manual timing needs this call in every round. It reports just the recorded start-up, leaving
    // out the runner's other work and the bare start.
    state.SetIterationTime(ours.back());
  }
  mvd::bench::set_median_ratio(state, "runner_ms", ours, "bare_ms", bare);
}
BENCHMARK(BM_startup_against_bare_start)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The start-up ratio also reflects the poll steps: a server ready after 1.2 s can be noticed at 2
// s with one-second polls but near 1.21 s with 10 ms polls.
void print_summary(const mvd::bench::Runs& runs) {
  auto m = runs.counters_of("BM_measure_against_http_client");
  if (!m.empty())
    std::printf("Measurement request (medians): bench_measure %.2f ms, libcurl %.2f ms, ratio %.2f (target <= 1.10)\n",
                double(m["measure_ms"]), double(m["client_ms"]), double(m["ratio"]));
  auto s = runs.counters_of("BM_startup_against_bare_start");
  if (!s.empty())
    std::printf("Start-up (medians): runner %.0f ms with 1 s polls, bare start %.0f ms with 10 ms polls, ratio %.2f"
                " (no target)\n",
                double(s["runner_ms"]), double(s["bare_ms"]), double(s["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
