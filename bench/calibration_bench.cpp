// The calibration fingerprint of a model file against its inputs read bare:
// a stat of the model, a read and SHA-256 of its first 64 KiB, a stat of
// the managed runtime's executable and one run of nvidia-smi (a stand-in
// script on PATH listing two GPUs, so both sides start a process), each
// pair interleaved in the same run; target ratio <= 1.3. The fingerprint
// also reads /proc/meminfo and looks for the placement file (absent here),
// and checks the runtime folder's cached verdict against its stamps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "models/calibration/calibration_fingerprint.hpp"
#include "support/bench_support.hpp"
#include "support/runtime_package.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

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
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char a0[] = "nvidia-smi", a1[] = "--query-gpu=index,name,memory.total,memory.free,compute_cap",
       a2[] = "--format=csv,noheader,nounits";
  char* argv[] = {a0, a1, a2, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "nvidia-smi", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t got = 0;
  while (rc == 0 && (got = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  ::close(out[0]);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return !text.empty();
}

void BM_calibration_fingerprint(benchmark::State& state) {
  if (sodium_init() < 0) return mvd::bench::skip(state, "libsodium did not start");
  mvd::bench::BenchDir dir("mvd-calibration-bench");
  const auto bin = dir.path / "bin";
  fs::create_directories(bin);
  mvd::test::write_file(bin / "nvidia-smi",
                        "#!/bin/sh\nprintf '0, NVIDIA GeForce RTX 4090, 24564, 20000, 8.9\\n"
                        "1, NVIDIA GeForce RTX 3060, 12288, 11000, 8.6\\n'\n");
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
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

// The share of the process layer: the inventory alone (one nvidia-smi run
// through it) against the same bare inputs.
void BM_gpu_inventory_part(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-calibration-bench");
  const auto bin = dir.path / "bin";
  fs::create_directories(bin);
  mvd::test::write_file(bin / "nvidia-smi", "#!/bin/sh\nprintf '0, NVIDIA GeForce RTX 4090, 24564, 20000, 8.9\\n'\n");
  fs::permissions(bin / "nvidia-smi", fs::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
  const auto model = dir.path / "m.gguf";
  mvd::test::write_file(model, std::string(1 << 20, 'm'));
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms", [&] { return mvd::collect_gpu_inventory().gpus.size() == 1; }, "bare_ms",
      [&] { return bare_inputs(model, bin / "nvidia-smi"); });
}
BENCHMARK(BM_gpu_inventory_part)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

void print_summary(const mvd::bench::Runs& runs) {
  auto counters = runs.counters_of("BM_calibration_fingerprint");
  if (!counters.empty())
    std::printf("calibration fingerprint (medians): %.2f ms, its inputs read bare %.2f ms, ratio %.2f "
                "(target <= 1.30)\n",
                double(counters["ours_ms"]), double(counters["bare_ms"]), double(counters["ratio"]));
  counters = runs.counters_of("BM_gpu_inventory_part");
  if (!counters.empty())
    std::printf("  of which the GPU inventory alone (medians): %.2f ms against the same bare inputs %.2f ms\n",
                double(counters["ours_ms"]), double(counters["bare_ms"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
