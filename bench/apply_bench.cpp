// Applying a change set of four modifies of 256 KiB each, guardrail off,
// beside the bare temp-write + fsync + rename of the same four files,
// interleaved in the same loop so that both see the same disk. The apply
// includes its journal (the prior bytes of every file), the re-read of each
// written file, the exact-prior store and the task history. Reports the
// median of each, the ratio (target <= 3) and where the apply's time goes:
// the checks and writes (plan, journal, writes, re-reads) against the end
// (history, journal removal).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/changes/change_apply.hpp"
#include "platform/atomic_file.hpp"
#include "records/content_hash.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;

constexpr std::size_t kFileBytes = 256 * 1024;
constexpr int kFiles = 4;

std::string body(int file, int round) {
  std::string line = "ligne " + std::to_string(file) + " tour " + std::to_string(round) + " : const valeur = 42;\n";
  std::string out;
  while (out.size() + line.size() <= kFileBytes) out += line;
  out.resize(kFileBytes, '#');
  return out;
}

void BM_apply_four_modifies_256k(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-apply-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path work = dir.path / "work";
  const fs::path data = dir.path / "data";
  const fs::path bare = dir.path / "bare";
  fs::create_directories(work);
  fs::create_directories(bare);
  ::setenv("MVD_DATA_DIR", data.c_str(), 1);
  ::unsetenv("MVD_TASK_HISTORY_DIR");
  const std::string root = fs::canonical(work).string();
  const std::vector<std::string> roots = {root};
  mvd::ApplyGuardrail off;
  off.mode = "off";

  std::vector<double> apply_s, bare_s, writes_s, finish_s;
  int round = 0;
  double history_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    mvd::TaskChangeSet set;
    set.request_id = "bench-" + std::to_string(round);
    set.task_id = "t";
    set.workspace = root;
    std::vector<std::string> next(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + ".ts";
      const std::string prior = body(i, round);
      mvd::bench::bare_write_fsync_rename(work / name, prior);
      next[i] = body(i, round + 1);
      mvd::TaskFileChange f;
      f.relative_path = name;
      f.operation = "modify";
      f.before_hash = mvd::ContentHash{mvd::content_hash(prior)};
      f.disposition = "retained";
      f.proposed_content = next[i];
      set.files.push_back(std::move(f));
    }
    state.ResumeTiming();

    const auto t0 = Clock::now();
    for (int i = 0; i < kFiles; ++i) mvd::bench::bare_write_fsync_rename(bare / ("f" + std::to_string(i) + ".ts"), next[i]);
    const auto t1 = Clock::now();
    auto written = mvd::apply_change_set_writes(set, roots, off);
    if (!written) {
      state.SkipWithError(written.message().c_str());
      break;
    }
    const auto t2 = Clock::now();
    mvd::ApplyOutcome outcome = mvd::finish_applied_set(std::move(written).value());
    const auto t3 = Clock::now();
    benchmark::DoNotOptimize(outcome);
    bare_s.push_back(seconds(t1 - t0));
    apply_s.push_back(seconds(t3 - t1));
    writes_s.push_back(seconds(t2 - t1));
    finish_s.push_back(seconds(t3 - t2));

    state.PauseTiming();
    std::error_code ec;
    const fs::path history = data / "task-history" / (set.request_id + ".json");
    history_bytes = static_cast<double>(fs::file_size(history, ec));
    fs::remove(history, ec);
    ++round;
    state.ResumeTiming();
  }
  mvd::bench::set_median_ratio(state, "apply_ms", apply_s, "bare_ms", bare_s);
  state.counters["writes_ms"] = mvd::bench::median(writes_s) * 1e3;
  state.counters["finish_ms"] = mvd::bench::median(finish_s) * 1e3;
  state.counters["history_kib"] = history_bytes / 1024;
  // The journal holds every prior file in base64.
  state.counters["journal_kib"] = kFiles * kFileBytes * 4.0 / 3 / 1024;
}
BENCHMARK(BM_apply_four_modifies_256k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void print_summary(const mvd::bench::Runs& runs) {
  auto c = runs.counters_of("BM_apply_four_modifies_256k");
  if (c.empty()) return;
  std::printf("apply of 4 modifies of 256 KiB (median): %.2f ms = checks, journal and writes %.2f ms + history and "
              "journal end %.2f ms; bare temp-write+fsync+rename of the 4 files: %.2f ms\n",
              double(c["apply_ms"]), double(c["writes_ms"]), double(c["finish_ms"]), double(c["bare_ms"]));
  std::printf("bytes flushed: files %d KiB (bare the same), journal %.0f KiB, history %.0f KiB\n",
              kFiles * int(kFileBytes / 1024), double(c["journal_kib"]), double(c["history_kib"]));
  std::printf("apply/bare time ratio (medians): %.2f (target <= 3.00)\n", double(c["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
