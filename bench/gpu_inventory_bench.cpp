// The GPU inventory over the stand-in NVIDIA library (eight devices) and a
// fixture DRM tree with two cards, against the same reads done bare: dlopen,
// nvmlInit_v2, the driver text and the device reads of the eight devices,
// nvmlShutdown, dlclose, and a listing of the same drm folder with the
// cards' vendor files. Interleaved in the same run; target ratio <= 1.5.
// The runtime package has its Vulkan build, whose device listing runs once
// in the whole run (checked by its count file).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "hardware/gpu_inventory.hpp"
#include "platform/nvml.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "support/bench_support.hpp"
#include "support/fake_sysfs.hpp"
#include "support/runtime_package.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
// The ull suffix makes the whole product unsigned long long: 16 * kGiB is 17179869184, more than a
// 32-bit int can hold.
constexpr unsigned long long kGiB = 1024ull * 1024 * 1024;

// nvmlDeviceGetMemoryInfo fills this through a pointer, so the order and width of the three fields
// must stay as the library writes them.
struct MemoryInfo {
  unsigned long long total, free, used;
};

// Returns true only if all eight devices answered and exactly two cards had a vendor text. A
// library that does not load or a folder that does not open ends the round early; a failed device
// read is only remembered in ok, and the folder is still listed.
bool bare_reads(const std::string& library, const fs::path& drm) {
  void* h = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  using Ret = int;
  // dlsym gives an untyped pointer, so the signatures written in these casts are not checked by
  // the compiler. A wrong parameter list would still build and then be undefined behaviour when
  // called.
  auto init = reinterpret_cast<Ret (*)()>(::dlsym(h, "nvmlInit_v2"));
  auto shutdown = reinterpret_cast<Ret (*)()>(::dlsym(h, "nvmlShutdown"));
  auto driver = reinterpret_cast<Ret (*)(char*, unsigned)>(::dlsym(h, "nvmlSystemGetDriverVersion"));
  auto count = reinterpret_cast<Ret (*)(unsigned*)>(::dlsym(h, "nvmlDeviceGetCount"));
  auto by_index = reinterpret_cast<Ret (*)(unsigned, void**)>(::dlsym(h, "nvmlDeviceGetHandleByIndex"));
  auto name = reinterpret_cast<Ret (*)(void*, char*, unsigned)>(::dlsym(h, "nvmlDeviceGetName"));
  auto memory = reinterpret_cast<Ret (*)(void*, MemoryInfo*)>(::dlsym(h, "nvmlDeviceGetMemoryInfo"));
  auto cc = reinterpret_cast<Ret (*)(void*, int*, int*)>(::dlsym(h, "nvmlDeviceGetCudaComputeCapability"));
  // The order matters: init is called last, once all eight pointers are known to be non-null. NVML
  // reports success as 0.
  bool ok = init && shutdown && driver && count && by_index && name && memory && cc && init() == 0;
  unsigned n = 0;
  if (ok) {
    // The result of the driver call is not tested, so a failure there does not fail the round.
    char version[80];
    driver(version, sizeof version);
    ok = count(&n) == 0 && n == 8;
    // Testing ok in the condition stops the loop at the first device that fails.
    for (unsigned i = 0; ok && i < n; ++i) {
      void* d = nullptr;
      char text[96];
      MemoryInfo m{};
      int major = 0, minor = 0;
      // by_index must come first, as the other three calls need the handle it stores in d.
      ok = by_index(i, &d) == 0 && name(d, text, sizeof text) == 0 && memory(d, &m) == 0 && cc(d, &major, &minor) == 0;
    }
    // Reached only after a successful init, and also when a device read failed, so the two calls
    // stay paired.
    shutdown();
  }
  ::dlclose(h);
  DIR* dir = ::opendir(drm.c_str());
  if (!dir) return false;
  int cards = 0;
  // readdir also returns the entries "." and "..", which the prefix test drops.
  while (dirent* e = ::readdir(dir)) {
    if (std::string_view(e->d_name).starts_with("card")) {
      std::ifstream vendor(drm / e->d_name / "device" / "vendor");
      std::string v;
      // The stream is true when a word was read, which adds 1; a missing or empty vendor file adds
      // 0.
      cards += static_cast<bool>(vendor >> v);
    }
  }
  ::closedir(dir);
  return ok && cards == 2;
}

// Filled in by the benchmark body and read by print_summary, which is otherwise given only the
// runs.
std::size_t listing_runs = 0;

void BM_gpu_inventory(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-gpu-inventory-bench");
  mvd::test::FakeSysfs machine;
  machine.add_card({0, "0x1002", "0x73bf", "0xc1", 16 * kGiB, "0000:03:00.0"});
  machine.add_card({1, "0x8086", "0x9a49", "0x01", std::nullopt, "0000:00:02.0"});
  std::string script = "driver 580.97\n";
  // The eight names go from RTX 4000 (i = 0) to RTX 4070 (i = 7), each with 17179869184 bytes in
  // total and 8589934592 free.
  for (int i = 0; i < 8; ++i)
    script += "device NVIDIA GeForce RTX 40" + std::to_string(i) + "0\ntotal " + std::to_string(16 * kGiB) +
              "\nfree " + std::to_string(8 * kGiB) + "\ncc 8 9\n";
  mvd::test::write_file(dir.path / "nvml-script", script);
  ::setenv("FAKE_NVML_SCRIPT", (dir.path / "nvml-script").c_str(), 1);
  mvd::platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  const auto count = dir.path / "listing-runs";
  mvd::test::gpu_runtime_package(dir.path / "runtime", true, true,
                                 mvd::test::device_listing_script("Vulkan0: AMD Radeon RX 6900 XT (16368 MiB)", count));
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  mvd::install_runtime_package_lookup(mvd::managed_runtime_package_facts);
  // Ten is the eight scripted devices plus the two cards. This call comes before the timing, so
  // work done only on a first call stays out of the medians.
  if (mvd::collect_gpu_inventory().gpus.size() != 10) return mvd::bench::skip(state, "the inventory missed the stand-ins");
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [&] { return mvd::collect_gpu_inventory().gpus.size() == 10; }, "bare_ms",
      [&] { return bare_reads(FAKE_NVML_PATH, machine.sys() / "class" / "drm"); });
  // The count file gets its lines from the listing script. If the file was never made, getline
  // fails at once and the count stays 0.
  std::ifstream in(count);
  listing_runs = 0;
  for (std::string line; std::getline(in, line);) ++listing_runs;
}
BENCHMARK(BM_gpu_inventory)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(300);

void print_summary(const mvd::bench::Runs& runs) {
  auto counters = runs.counters_of("BM_gpu_inventory");
  if (!counters.empty())
    std::printf("GPU inventory (medians): %.3f ms, the same reads bare %.3f ms, ratio %.2f (target <= 1.50); "
                "the Vulkan listing ran %zu time(s) (want 1)\n",
                double(counters["ours_ms"]), double(counters["bare_ms"]), double(counters["ratio"]), listing_runs);
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
