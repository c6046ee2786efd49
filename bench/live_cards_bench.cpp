// One live-card pass (registry copy, /proc readings over the 120 ms window,
// NVML and DRM where present, /slots of each server, the cards) with 1 and 2
// real tiny servers against the 120 ms window alone, interleaved in the
// same run: target (pass - 120 ms) / 120 ms <= 0.25. With no server the pass
// takes no wait: against one runtime-selection load, target ratio <= 3.
// The servers need MVD_LLAMA_SERVER.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/instance_registry.hpp"
#include "runtime/live/live_model_cards.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/bench_support.hpp"
#include "support/gguf_writer.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using namespace std::chrono_literals;

// Measures what one pass of collect_live_model_cards costs, with real servers running and with
// none. Both benchmarks first point the data directory at a scratch folder holding a small
// selection file, so the user's own settings are not read. Servers are shared through the
// process-wide instance registry: start_server puts them in, the pass reads them, and clearing the
// entries ends them. Each iteration times the reference and the pass one after the other, so a
// change in machine load touches both. The medians become counters, which print_summary reads back
// by benchmark name.
void use_scratch(const mvd::bench::BenchDir& dir, const fs::path& model) {
  fs::create_directories(dir.path / "data");
  // The stream is a temporary, so the file is complete on disk before the function returns.
  std::ofstream(dir.path / "data" / "runtime-selection.json")
      << R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":")" << model.string()
      << R"("},"fast_configured":true})";
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
}

// Starts a tiny server and registers it as an available instance.
bool start_server(const std::string& server, const fs::path& model) {
  const auto port = mvd::free_loopback_port();
  if (!port.ok()) return false;
  // One slot, one thread, a short context and no GPU layers keep the server light beside the pass
  // being measured.
  auto job = mvd::spawn_server_process(server,
                                       {"-m", model.string(), "--host", "127.0.0.1", "--port",
                                        std::to_string(*port), "-c", "512", "-np", "1", "-t", "1", "-ngl", "0"},
                                       {"CUDA_VISIBLE_DEVICES"}, {});
  if (!job.ok()) return false;
  mvd::LocalInstance e;
  // The record takes over the process handle, and the registry takes over the record below; from
  // then on the server lives as long as its entry.
  e.job = std::move(job).value();
  e.model_file = model.string();
  e.instance_id = "bench-" + std::to_string(*port);
  e.port = *port;
  e.backend = "cpu";
  e.endpoint = "http://127.0.0.1:" + std::to_string(*port) + "/v1";
  e.state = mvd::InstanceState::available;
  {
    // The inner block releases the registry lock before the readiness wait, which can be long. The
    // record has been moved away by then, so the wait uses the local port.
    auto reg = mvd::lock_instance_registry();
    mvd::registry_push(reg, std::move(e));
  }
  return mvd::wait_ready(*port, 120) == mvd::ReadyWait::Ready;
}

void BM_live_cards_pass(benchmark::State& state) {
  const int servers = static_cast<int>(state.range(0));
  const char* server = mvd::bench::llama_server_or_skip(state);
  if (!server) return;
  mvd::bench::BenchDir dir("mvd-live-bench");
  const auto model = mvd::test::write_tiny_llama_gguf(dir.path / "tiny.gguf");
  use_scratch(dir, model);
  // The first server runs the model named in the selection file; the second gets a file of its
  // own, tiny1.gguf, so the two entries have different models.
  for (int i = 0; i < servers; ++i)
    if (!start_server(server, i == 0 ? model : mvd::test::write_tiny_llama_gguf(dir.path / ("tiny" + std::to_string(i) + ".gguf")))) {
      // A server is registered before it is known to be ready, so this also ends the one that just
      // failed, along with any started earlier.
      mvd::lock_instance_registry().entries().clear();
      mvd::bench::skip(state, "a tiny server did not start");
      return;
    }
  std::vector<double> pass, window;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::this_thread::sleep_for(120ms);
    // The real length of the sleep is kept, because a sleep of 120 ms usually lasts a little
    // longer.
    window.push_back(mvd::bench::seconds(Clock::now() - t0));
    t0 = Clock::now();
    benchmark::DoNotOptimize(mvd::collect_live_model_cards());
    const double p = mvd::bench::seconds(Clock::now() - t0);
    pass.push_back(p);
    // Only the pass is reported as the iteration's time; the window appears in the counters alone.
    state.SetIterationTime(p);
  }
  mvd::bench::set_median_ratio(state, "pass_ms", pass, "window_ms", window);
  const double w = mvd::bench::median(window);
  // With a window of 120 ms and a pass of 138 ms this gives 18 / 120 = 0.15; the 0.25 target is
  // reached at 150 ms.
  state.counters["overhead"] = (mvd::bench::median(pass) - w) / w;
  mvd::lock_instance_registry().entries().clear();  // ends the servers' groups
}
BENCHMARK(BM_live_cards_pass)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_live_cards_idle(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-live-bench");
  use_scratch(dir, dir.path / "absent.gguf");
  // Entries left by an earlier benchmark would bring the sampling wait back into the pass.
  mvd::lock_instance_registry().entries().clear();
  std::vector<double> pass, load;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // Finding the path is timed together with the load.
    benchmark::DoNotOptimize(mvd::RuntimeStore::load(mvd::runtime_selection_path()));
    load.push_back(mvd::bench::seconds(Clock::now() - t0));
    t0 = Clock::now();
    benchmark::DoNotOptimize(mvd::collect_live_model_cards());
    const double p = mvd::bench::seconds(Clock::now() - t0);
    pass.push_back(p);
    state.SetIterationTime(p);
  }
  mvd::bench::set_median_ratio(state, "pass_ms", pass, "load_ms", load);
}
BENCHMARK(BM_live_cards_idle)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void print_summary(const mvd::bench::Runs& runs) {
  // The argument is part of the benchmark's name, so these two must match the Arg values
  // registered above.
  for (const char* name : {"BM_live_cards_pass/1", "BM_live_cards_pass/2"}) {
    auto c = runs.counters_of(name);
    if (!c.empty())
      std::printf("%s (medians): pass %.1f ms, window alone %.1f ms, overhead %.2f (target <= 0.25)\n", name,
                  double(c["pass_ms"]), double(c["window_ms"]), double(c["overhead"]));
  }
  auto idle = runs.counters_of("BM_live_cards_idle");
  if (!idle.empty())
    std::printf("live cards with no server (medians): pass %.3f ms, selection load %.3f ms, ratio %.2f (target <= 3)\n",
                double(idle["pass_ms"]), double(idle["load_ms"]), double(idle["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
