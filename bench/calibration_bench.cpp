// The calibration fingerprint of a model file against its inputs read bare:
// a stat of the model, a read and SHA-256 of its first 64 KiB, a stat of
// the managed runtime's executable and the device reads of the stand-in
// NVIDIA library (two GPUs: dlopen, start, reads, shutdown, dlclose), each
// pair interleaved in the same run; target ratio <= 1.3. The fingerprint
// also reads /proc/meminfo and looks for the placement file (absent here),
// and checks the runtime folder's cached verdict against its stamps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "models/calibration/calibration_fingerprint.hpp"
#include "platform/nvml.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "support/bench_support.hpp"
#include "support/runtime_package.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

bool bare_inputs(const fs::path& model, const fs::path& exe) {
  struct stat st {};
  if (::stat(model.c_str(), &st) != 0) return false;
  const int fd = ::open(model.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  static unsigned char head[65536];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, head, n > 0 ? static_cast<unsigned long long>(n) : 0);
  if (::stat(exe.c_str(), &st) != 0) return false;
  void* h = ::dlopen(FAKE_NVML_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!h) return false;
  auto init = reinterpret_cast<int (*)()>(::dlsym(h, "nvmlInit_v2"));
  auto shutdown = reinterpret_cast<int (*)()>(::dlsym(h, "nvmlShutdown"));
  auto count = reinterpret_cast<int (*)(unsigned*)>(::dlsym(h, "nvmlDeviceGetCount"));
  auto by_index = reinterpret_cast<int (*)(unsigned, void**)>(::dlsym(h, "nvmlDeviceGetHandleByIndex"));
  auto name = reinterpret_cast<int (*)(void*, char*, unsigned)>(::dlsym(h, "nvmlDeviceGetName"));
  auto cc = reinterpret_cast<int (*)(void*, int*, int*)>(::dlsym(h, "nvmlDeviceGetCudaComputeCapability"));
  unsigned devices = 0;
  const bool started = init && shutdown && count && by_index && name && cc && init() == 0;
  bool ok = started && count(&devices) == 0;
  for (unsigned i = 0; ok && i < devices; ++i) {
    void* d = nullptr;
    char text[96];
    int major = 0, minor = 0;
    ok = by_index(i, &d) == 0 && name(d, text, sizeof text) == 0 && cc(d, &major, &minor) == 0;
  }
  if (started) shutdown();
  ::dlclose(h);
  return ok && devices == 2;
}

void BM_calibration_fingerprint(benchmark::State& state) {
  if (sodium_init() < 0) return mvd::bench::skip(state, "libsodium did not start");
  mvd::bench::BenchDir dir("mvd-calibration-bench");
  mvd::test::write_file(dir.path / "nvml-script",
                        "driver 580.97\ndevice NVIDIA GeForce RTX 4090\ntotal 25769803776\ncc 8 9\n"
                        "device NVIDIA GeForce RTX 3060\ntotal 12884901888\ncc 8 6\n");
  ::setenv("FAKE_NVML_SCRIPT", (dir.path / "nvml-script").c_str(), 1);
  mvd::platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  mvd::install_runtime_package_lookup(mvd::managed_runtime_package_facts);
  ::setenv("MVD_DATA_DIR", (dir.path / "data").c_str(), 1);
  ::unsetenv("MVD_MODEL_PLACEMENT");
  mvd::test::RuntimePackage package(dir.path / "runtime");
  package.main_executable("llama-server", std::string(1 << 20, '#'));
  // The fingerprint resolves the executable of its back end: the GPUs give "nvidia".
  package.variant("nvidia", "cuda/llama-server", std::string(1 << 20, '#'));
  package.write_manifest();
  ::setenv("MVD_MANAGED_RUNTIME_DIR", (dir.path / "runtime").c_str(), 1);
  const auto model = dir.path / "model-Q4_K_M.gguf";
  mvd::test::write_file(model, std::string(8 << 20, 'm'));
  const auto exe = dir.path / "runtime" / "cuda" / "llama-server";

  // Once before timing: the runtime folder's verdict is checked and cached.
  const auto first = mvd::calibration_fingerprint(model.string());
  if (first.gpus.size() != 1 || first.runtime_version.ends_with("unavailable"))
    return mvd::bench::skip(state, ("the fingerprint did not see the stand-in GPUs or runtime: " + mvd::codec::to_compact(first)).c_str());
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] { return mvd::CalibrationFingerprint::matches(mvd::calibration_fingerprint(model.string()), first); },
      "bare_ms", [&] { return bare_inputs(model, exe); });
}
BENCHMARK(BM_calibration_fingerprint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void print_summary(const mvd::bench::Runs& runs) {
  auto counters = runs.counters_of("BM_calibration_fingerprint");
  if (!counters.empty())
    std::printf("calibration fingerprint (medians): %.2f ms, its inputs read bare %.2f ms, ratio %.2f "
                "(target <= 1.30)\n",
                double(counters["ours_ms"]), double(counters["bare_ms"]), double(counters["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
