// Manual backup create and restore on a 92 MiB data folder (conversations.json
// 64 MiB, the seven other stores 4 MiB each), each beside the same work done
// with coreutils in the same loop: sha256sum of the files, cp -a, sync (and,
// for the restore, cp -a of the current stores into a safety folder first).
// Also reports bare cp -a + sync and the hash alone. Targets: <= 1.5 each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/manual_backups.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;

// Writes a valid JSON array holding one long string, exactly n bytes in total: the brackets and
// quotes take 4 bytes and the filler the rest. n must be at least 4, since n - 4 is unsigned and
// would wrap below that.
void write_bytes(const fs::path& p, std::size_t n) {
  std::string text = "[\"" + std::string(n - 4, 'x') + "\"]";
  FILE* f = std::fopen(p.c_str(), "wb");
  // The result of fclose counts too, because buffered data may reach the file only then and a full
  // disk can show up that late.
  if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) std::abort();
}

// Each path comes with a leading space and single quotes, so the result can be appended straight
// after a command name, and a folder name with a space, such as the restore's copy folder, stays
// one argument.
std::string stores_in(const fs::path& dir) {
  std::string out;
  for (auto name : mvd::backup_store_names()) out += " '" + (dir / std::string(name)).string() + "'";
  return out;
}

// True only for exit status 0. In the && chains below, the first failing command ends the chain
// and gives false.
bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Sets up the data folder and points the environment at it. It must be constructed before any
// manual_backup call, since those calls are given no path. dir is declared before data because
// data is derived from it.
struct Folder {
  mvd::bench::BenchDir dir{"mvd-backup-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp};
  fs::path data = dir.path / "data";
  Folder() {
    fs::create_directories(data);
    for (auto name : mvd::backup_store_names())
      write_bytes(data / std::string(name), std::string(name) == "conversations.json" ? 64u << 20 : 4u << 20);
    ::setenv("MVD_DATA_DIR", data.c_str(), 1);
    ::unsetenv("MVD_LOCAL_RUNTIME_FILE");
    ::setenv("LOCALAPPDATA", (dir.path / "local").c_str(), 1);
  }
};

// Runs the four workloads back to back in each iteration, so a change in disk or machine load
// tends to touch all of them. Any failure leaves the loop at once, before the ratio is set. Only
// our side's time is reported as the iteration time; the others end up in counters.
void measure(benchmark::State& state, const std::function<bool()>& ours, const std::function<bool(int)>& reference,
             const std::function<bool(int)>& bare, const std::function<bool()>& hash) {
  std::vector<double> ours_s, ref_s, bare_s, hash_s;
  int round = 0;
  for (auto _ : state) {
    // Rounds count from 1 and are passed to the callbacks, which use the number to name a new
    // folder each time.
    ++round;
    auto t0 = Clock::now();
    if (!ours()) return state.SkipWithError("our side failed");
    // Each time stamp closes one workload and opens the next, so four intervals need five
    // readings.
    auto t1 = Clock::now();
    if (!reference(round)) return state.SkipWithError("the reference failed");
    auto t2 = Clock::now();
    if (!bare(round)) return state.SkipWithError("bare copy failed");
    auto t3 = Clock::now();
    if (!hash()) return state.SkipWithError("sha256sum failed");
    auto t4 = Clock::now();
    ours_s.push_back(seconds(t1 - t0));
    ref_s.push_back(seconds(t2 - t1));
    bare_s.push_back(seconds(t3 - t2));
    hash_s.push_back(seconds(t4 - t3));
    state.SetIterationTime(ours_s.back());
  }
  mvd::bench::set_median_ratio(state, "ours_ms", ours_s, "coreutils_ms", ref_s);
  state.counters["bare_ms"] = mvd::bench::median(bare_s) * 1000;
  state.counters["hash_ms"] = mvd::bench::median(hash_s) * 1000;
  // This is a ratio of two medians, not the median of the per-round ratios.
  state.counters["vs_bare"] = mvd::bench::median(ours_s) / mvd::bench::median(bare_s);
}

void BM_backup_create(benchmark::State& state) {
  Folder f;
  const std::string stores = stores_in(f.data);
  measure(
      state, [] { return mvd::manual_backup_create().ok(); },
      [&](int i) {
        // A new folder per round makes cp create its files each time instead of overwriting those
        // of the previous round. It has to exist beforehand because cp with several sources needs
        // a directory as target.
        const fs::path to = f.dir.path / ("ref-" + std::to_string(i));
        fs::create_directories(to);
        // Without the final sync, cp could return with the data still in memory, and the time
        // would leave out the writing to disk.
        return sh("sha256sum" + stores + " >/dev/null && cp -a" + stores + " '" + to.string() + "' && sync");
      },
      [&](int i) {
        const fs::path to = f.dir.path / ("bare-" + std::to_string(i));
        fs::create_directories(to);
        return sh("cp -a" + stores + " '" + to.string() + "' && sync");
      },
      [&] { return sh("sha256sum" + stores + " >/dev/null"); });
}
// The count is kept low because copies pile up: the stores make 64 + 7 * 4 = 92 MiB, and each
// round leaves two reference copies, 184 MiB, beside our own backup.
BENCHMARK(BM_backup_create)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_backup_restore(benchmark::State& state) {
  Folder f;
  // One backup is made before timing starts, and every round restores that same id.
  auto made = mvd::manual_backup_create();
  if (!made) return state.SkipWithError(made.message().c_str());
  const fs::path copy_dir = f.data / "Sauvegardes manuelles" / made->id;
  // The same store names are listed twice, once in the backup's folder as the source and once in
  // the data folder as the target.
  const std::string copies = stores_in(copy_dir);
  const std::string stores = stores_in(f.data);
  measure(
      state, [&] { return mvd::manual_backup_restore(made->id).ok(); },
      [&](int i) {
        const fs::path safety = f.dir.path / ("safety-" + std::to_string(i));
        fs::create_directories(safety);
        // Order matters here: the current stores go to the safety folder before the copies
        // overwrite them. As the copies hold the same contents as the stores, the data folder ends
        // each round as it began.
        return sh("sha256sum" + copies + " >/dev/null && cp -a" + stores + " '" + safety.string() + "' && cp -a" +
                  copies + " '" + f.data.string() + "' && sync");
      },
      [&](int) { return sh("cp -a" + copies + " '" + f.data.string() + "' && sync"); },
      [&] { return sh("sha256sum" + copies + " >/dev/null"); });
}
BENCHMARK(BM_backup_restore)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4);

void print_summary(const mvd::bench::Runs& runs) {
  for (const char* name : {"BM_backup_create", "BM_backup_restore"}) {
    auto c = runs.counters_of(name);
    // A benchmark that was filtered out or did not finish has no counters, and its line is left
    // out.
    if (c.empty()) continue;
    std::printf("%s (medians): ours %.0f ms, coreutils %.0f ms, ratio %.2f (target <= 1.50); bare cp -a + sync %.0f ms "
                "(ours/bare %.2f); sha256sum alone %.0f ms\n",
                name, double(c["ours_ms"]), double(c["coreutils_ms"]), double(c["ratio"]), double(c["bare_ms"]),
                double(c["vs_bare"]), double(c["hash_ms"]));
  }
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
