// The managed runtime's verdict: the first check of a ./dev-style package
// (llama-server and its libraries, every file digested) against sha256sum of
// the same files, target <= 1.2; and a cached validation against one stat
// per listed file, target about 1, which must also be >= 1000 times faster
// than the first check. The package is the real llama-server's when
// MVD_LLAMA_SERVER is set, else random files of the same sizes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/managed_runtime.hpp"
#include "support/bench_support.hpp"
#include "support/runtime_package.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;

// One package serves both benchmarks. The listed files are kept relative because BM_first_check
// renames the folder, so a full path is built by joining folder and entry at the time of use.
struct Package {
  mvd::bench::BenchDir dir{"mvd-runtime-bench"};
  fs::path folder;
  std::vector<std::string> files;  // relative, as listed
};

Package& package() {
  static Package out;
  // The initializer of this static runs once, on the first call, after `out` has been constructed,
  // so the lambda can fill `out` and later calls return the same package without rebuilding it.
  static const bool made = [] {
    out.folder = out.dir.path / "mvd-local-gguf";
    const char* server = std::getenv("MVD_LLAMA_SERVER");
    // An unset or empty variable, or a path that does not exist, falls through to the generated
    // package instead of failing.
    if (server && *server && fs::exists(server)) {
      mvd::test::real_llama_package(out.folder, server);
    } else {
      // The sizes of the CPU build's binary and libraries.
      mvd::test::RuntimePackage pkg(out.folder);
      // The fixed seed gives the same file contents on every run, so digest work does not vary
      // between runs.
      std::mt19937_64 random(7);
      const auto bytes = [&](std::size_t n) {
        std::string b(n, '\0');
        for (auto& c : b) c = static_cast<char>(random());
        return b;
      };
      pkg.main_executable("bin/llama-server", bytes(17952));
      const std::size_t sizes[] = {902328, 1185360, 55504, 5734632, 3737520, 4525144, 1937088};
      for (std::size_t i = 0; i < std::size(sizes); ++i)
        pkg.companion("lib/lib" + std::to_string(i) + ".so.0", bytes(sizes[i]));
      pkg.write_manifest();
    }
    // Reading the list back from the manifest makes sha256sum and the stat loop cover the files
    // the manifest names, for the real package as for the generated one. Without a list there is
    // nothing to compare, hence the abort.
    const auto manifest = mvd::managed_runtime::read_runtime_manifest(out.folder);
    if (!manifest) std::abort();
    for (const auto& f : manifest->files) out.files.push_back(f.path);
    return true;
  }();
  (void)made;
  return out;
}

// sha256sum of the listed files, output discarded; seconds.
double sha256sum_once(const Package& p) {
  std::vector<std::string> args{"sha256sum"};
  for (const auto& f : p.files) args.push_back((p.folder / f).string());
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must not grow or be changed from here
  // until the process has been spawned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The clock covers the start of the process and its exit as well as the hashing; preparing the
  // arguments and the redirection stays outside.
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double s = mvd::bench::seconds(Clock::now() - t0);
  posix_spawn_file_actions_destroy(&actions);
  // A sha256sum that failed early would give a short time and a misleading ratio, so the run stops
  // instead.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return s;
}

void BM_first_check(benchmark::State& state) {
  auto& p = package();
  std::vector<double> ours, ref;
  int round = 0;
  for (auto _ : state) {
    // A folder name never validated before: nothing cached.
    const fs::path fresh = p.dir.path / ("pkg-" + std::to_string(round++));
    // Renaming changes the path without touching the contents. p.folder has to follow at once:
    // sha256sum_once, the next round and BM_cached_validate all find the package through it.
    fs::rename(p.folder, fresh);
    p.folder = fresh;
    // The reference reads every listed file before our side does, so our check normally finds the
    // files in the page cache rather than on disk.
    ref.push_back(sha256sum_once(p));
    const auto t0 = Clock::now();
    const auto v = mvd::validate_managed_runtime({fresh});
    const double o = mvd::bench::seconds(Clock::now() - t0);
    if (!v.is_available()) state.SkipWithError("the package does not check as valid");
    ours.push_back(o);
    state.SetIterationTime(o);
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "sha256sum_ms", ref);
}
BENCHMARK(BM_first_check)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

void BM_cached_validate(benchmark::State& state) {
  auto& p = package();
  // This takes the folder under whatever name BM_first_check last gave it, or the original name
  // when that benchmark was filtered out.
  const std::vector<fs::path> dirs{p.folder};
  // This untimed call does the full check, so the loop below meets a folder that has already been
  // validated. It also stops the benchmark if the package is invalid.
  if (!mvd::validate_managed_runtime(dirs).is_available()) {
    mvd::bench::skip(state, "the package does not check as valid");
    return;
  }
  // The full paths are joined ahead of the loop so that the reference time holds the stat calls
  // and no string building.
  std::vector<fs::path> listed;
  for (const auto& f : p.files) listed.push_back(p.folder / f);
  // One pass is too short to time well alone, so each sample covers 2000 passes and is divided
  // back to the cost of one.
  constexpr int kRepeat = 2000;
  std::vector<double> ours, ref;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kRepeat; ++i) {
      struct ::stat st {};
      for (const auto& f : listed) benchmark::DoNotOptimize(::stat(f.c_str(), &st));
    }
    ref.push_back(mvd::bench::seconds(Clock::now() - t0) / kRepeat);
    t0 = Clock::now();
    for (int i = 0; i < kRepeat; ++i) benchmark::DoNotOptimize(mvd::validate_managed_runtime(dirs));
    const double o = mvd::bench::seconds(Clock::now() - t0) / kRepeat;
    ours.push_back(o);
    state.SetIterationTime(o);
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours, "stats_ms", ref);
}
BENCHMARK(BM_cached_validate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(15);

void print_summary(const mvd::bench::Runs& runs) {
  auto first = runs.counters_of("BM_first_check");
  auto cached = runs.counters_of("BM_cached_validate");
  if (!first.empty())
    std::printf("first check (medians): %.1f ms, sha256sum %.1f ms, ratio %.2f (target <= 1.20)\n",
                double(first["ours_ms"]), double(first["sha256sum_ms"]), double(first["ratio"]));
  // The counters are in milliseconds, so 0.012 is printed as 12.00 us.
  if (!cached.empty())
    std::printf("cached validation (medians): %.2f us, one stat per listed file %.2f us, ratio %.2f (target ~1)\n",
                double(cached["ours_ms"]) * 1000, double(cached["stats_ms"]) * 1000, double(cached["ratio"]));
  // The speed-up needs both benchmarks; a filter that runs just one leaves the other's counters
  // empty. For example 20 ms against 0.01 ms prints 2000x.
  if (!first.empty() && !cached.empty())
    std::printf("first check / cached validation: %.0fx (target >= 1000)\n",
                double(first["ours_ms"]) / double(cached["ours_ms"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
