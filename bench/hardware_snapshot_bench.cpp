// One hardware snapshot (the page asks for it every second), with no
// nvidia-smi on PATH, against the bare reads it needs in the same run:
// /proc/stat, /proc/meminfo, /proc/cpuinfo, /proc/self/stat and
// /proc/self/statm, plus one bounded run of a missing program. Target
// ratio <= 1.5.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "hardware/system_snapshot.hpp"
#include "platform/process.hpp"
#include "support/bench_support.hpp"

namespace {

bool bare_reads() {
  std::size_t bytes = 0;
  for (const char* path : {"/proc/stat", "/proc/meminfo", "/proc/cpuinfo", "/proc/self/stat", "/proc/self/statm"}) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += text.size();
  }
  mvd::platform::ProcessSpec spec;
  spec.program = "nvidia-smi";
  const auto run = mvd::platform::run_bounded(spec, std::chrono::milliseconds(1500), 1u << 20);
  benchmark::DoNotOptimize(run);
  return bytes > 0 && !run.started;
}

void BM_hardware_snapshot(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-hardware-bench");
  ::setenv("PATH", dir.path.c_str(), 1);  // no nvidia-smi
  mvd::HardwareState& hardware = mvd::hardware_state();
  mvd::bench::interleaved_median_ratio(
      state, "snapshot_ms",
      [&] {
        auto snap = mvd::sample_system_snapshot(hardware);
        benchmark::DoNotOptimize(snap);
        return !snap.nvidia_available && snap.cpu.logical_cores > 0;
      },
      "bare_ms", bare_reads);
}
BENCHMARK(BM_hardware_snapshot)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto snap = runs.counters_of("BM_hardware_snapshot");
  if (snap.empty()) return;
  std::printf("hardware snapshot (median): %.3f ms; bare reads and a missing program: %.3f ms\n",
              double(snap["snapshot_ms"]), double(snap["bare_ms"]));
  std::printf("snapshot/bare time ratio (medians): %.2f (target <= 1.50)\n", double(snap["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
