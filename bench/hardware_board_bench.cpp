// The hardware board of 32 instances (sparse model files of 4 GiB) over two
// stand-in NVIDIA cards and a runtime package whose builds print their
// flags for --help, against its inputs gathered directly in the same run:
// the GPU inventory, the machine profile, the instance list and one stat
// per model file. Interleaved; target ratio <= 1.5 with the help cache
// warm. Each build's --help runs once in the whole run (its count file).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "hardware/gpu_inventory.hpp"
#include "hardware/machine_profile.hpp"
#include "hardware/placement_store.hpp"
#include "planning/hardware_board.hpp"
#include "platform/nvml.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "support/bench_support.hpp"
#include "support/fake_sysfs.hpp"
#include "support/runtime_package.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
constexpr unsigned long long kGiB = 1024ull * 1024 * 1024;

// Keyed by the build name, "cpu" or "cuda", that each script writes at the start of its count
// line.
std::map<std::string, int> help_runs;

// The script adds a line such as "cuda --help" to the count file before it answers, so each start
// is counted whatever the argument. The path stands in single quotes and so must not contain one.
// The quoted 'HELP' mark keeps the shell from expanding anything in the help text.
std::string build_script(const std::string& name, const fs::path& count) {
  return "#!/bin/sh\necho '" + name + " '\"$1\" >> '" + count.string() +
         "'\ncase \"$1\" in\n  --help) cat <<'HELP'\n-dev, --device <dev1,dev2,..>  devices\n--list-devices  list\n"
         "-sm, --split-mode {none,layer,row}\n-ts, --tensor-split N0,N1\n-ngl, --n-gpu-layers N  layers\n"
         "-fit, --fit [on|off]  fit\nHELP\n  ;;\n  --list-devices) echo 'CUDA0: RTX 4090 (24564 MiB)'; echo 'CUDA1: RTX "
         "4080 (16376 MiB)';;\nesac\n";
}

// Returns the number of model files found, or 0 if the GPUs or the free memory are not as
// expected. One comparison with 32 therefore checks all the inputs.
std::size_t direct_inputs() {
  const auto gpus = mvd::collect_gpu_inventory().gpus.size();
  const auto available = mvd::detect_machine_profile().available_ram_bytes;
  std::size_t found = 0;
  for (const auto& r : mvd::load_instance_records()) {
    struct stat st{};
    found += ::stat(r.model_file.c_str(), &st) == 0;
  }
  return gpus == 2 && available > 0 ? found : 0;
}

void BM_hardware_board(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-hardware-board-bench");
  mvd::test::FakeSysfs machine;
  // MemAvailable is 16777216 kB, which is 16 GiB, half of MemTotal; direct_inputs needs it above
  // zero.
  machine.write_proc("meminfo", "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\nSwapTotal: 0 kB\n");
  mvd::test::write_file(dir.path / "nvml-script", "driver 580.97\ndevice RTX 4090\ncc 8 9\ntotal " +
                                                      std::to_string(24 * kGiB) + "\ndevice RTX 4080\ncc 8 9\ntotal " +
                                                      std::to_string(16 * kGiB) + "\n");
  ::setenv("FAKE_NVML_SCRIPT", (dir.path / "nvml-script").c_str(), 1);
  mvd::platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  // Both builds append to this one file, and the name at the start of each line tells them apart.
  const auto count = dir.path / "help-runs";
  mvd::test::RuntimePackage package(dir.path / "runtime");
  package.main_executable("cpu/llama-server", build_script("cpu", count));
  package.variant("nvidia", "cuda/llama-server", build_script("cuda", count));
  package.write_manifest();
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  ::setenv("MVD_MODEL_PLACEMENT", (dir.path / "model-placement.json").c_str(), 1);
  // The board reads the roles from the data folder: a scratch one, never the user's.
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path / "localappdata").c_str(), 1);
  mvd::install_runtime_package_lookup(mvd::managed_runtime_package_facts);

  std::vector<mvd::InstanceRecord> records;
  for (int i = 0; i < 32; ++i) {
    const auto model = dir.path / ("model-" + std::to_string(i) + ".gguf");
    { std::ofstream(model).put('\0'); }
    // The file must already exist, hence the single byte written above. Growing it this way writes
    // no model data: the 32 files have an apparent size of 128 GiB but take almost no room where
    // sparse files are supported.
    fs::resize_file(model, 4 * kGiB);
    mvd::InstanceRecord r;
    r.id = "inst-" + std::to_string(i);
    r.model_file = model.string();
    r.runtime_id = "mvd-local-gguf";
    r.gpu_mode = i % 2 ? "selected" : "auto";
    // Even instances stay on "auto" without ids. Odd ones alternate: 1 and 5 go to nvidia-0, 3 and
    // 7 to nvidia-1, which gives 16 automatic instances and 8 on each card.
    if (i % 2) r.gpu_ids = {i % 4 == 1 ? "nvidia-0" : "nvidia-1"};
    r.cpu_weights = "auto";
    records.push_back(r);
  }
  // The save has to come before the checks and the timing, as direct_inputs loads the records
  // again on each call.
  if (!mvd::save_instance_records(records)) return mvd::bench::skip(state, "the instances were not saved");
  // Besides checking the fixture, this builds the board once before the timing, so the first
  // --help runs do not count in the medians.
  if (mvd::planning::hardware_board().plans.size() != 32 || direct_inputs() != 32)
    return mvd::bench::skip(state, "the board or the inputs missed the fixture");
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [] { return mvd::planning::hardware_board().plans.size() == 32; }, "bare_ms",
      [] { return direct_inputs() == 32; });
  std::ifstream in(count);
  help_runs.clear();
  // "cpu --help" counts under "cpu", the text before the first space. Lines for other arguments,
  // such as "cuda --list-devices", are passed over.
  for (std::string line; std::getline(in, line);)
    if (line.ends_with(" --help")) ++help_runs[line.substr(0, line.find(' '))];
  // An empty lookup replaces the one installed above before the package and its folder go out of
  // scope.
  mvd::install_runtime_package_lookup({});
  mvd::platform::set_nvml_library_for_tests("");
}
// The number of rounds is fixed at 100, so it does not depend on how fast the board is.
BENCHMARK(BM_hardware_board)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// A build that never ran has no entry in help_runs; operator[] then creates one with 0, so the
// line shows 0 for it.
void print_summary(const mvd::bench::Runs& runs) {
  auto counters = runs.counters_of("BM_hardware_board");
  if (counters.empty()) return;
  std::printf("Hardware board of 32 instances (medians): %.3f ms, its inputs gathered directly %.3f ms, ratio %.2f "
              "(target <= 1.50); --help runs: cpu %d, cuda %d (want 1 each)\n",
              double(counters["ours_ms"]), double(counters["bare_ms"]), double(counters["ratio"]), help_runs["cpu"],
              help_runs["cuda"]);
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
