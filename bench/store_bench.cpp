// Save and load of a 100 KB JSON store, beside the bare write + fsync +
// rename of the same bytes, interleaved with the saves in the same loop so
// that both see the same disk. Reports the time of one save, its flushes to
// disk and the save/bare ratio (target <= 3).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using mvd::bench::Clock;
using mvd::bench::seconds;

struct BenchEntry {
  std::string id;
  std::string title;
  std::string body;
  std::uint64_t updated_at = 0;
  bool pinned = false;

  static constexpr auto json_fields() {
    return mvd::codec::record<BenchEntry>(
        "BenchEntry", mvd::codec::field("id", &BenchEntry::id), mvd::codec::field("title", &BenchEntry::title),
        mvd::codec::field("body", &BenchEntry::body), mvd::codec::field("updated_at", &BenchEntry::updated_at),
        mvd::codec::field("pinned", &BenchEntry::pinned));
  }
};

struct BenchStore {
  std::uint32_t schema_version = 1;
  std::vector<BenchEntry> entries;

  static constexpr auto json_fields() {
    return mvd::codec::record<BenchStore>("BenchStore",
                                          mvd::codec::field("schema_version", &BenchStore::schema_version),
                                          mvd::codec::field("entries", &BenchStore::entries));
  }
};

BenchStore make_store(std::size_t target_bytes) {
  BenchStore s;
  std::size_t i = 0;
  while (mvd::codec::to_pretty(s).size() < target_bytes) {
    for (int k = 0; k < 20; ++k, ++i) {
      s.entries.push_back({"task-" + std::to_string(i), "Tâche enregistrée n° " + std::to_string(i),
                           "Corriger le \"parseur\" du module " + std::to_string(i) +
                               " puis relancer les tests\net vérifier la sortie.",
                           1700000000 + i, i % 7 == 0});
    }
  }
  return s;
}

void BM_store_save_100k(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-store-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path store = dir.path / "saved-tasks.json";
  const fs::path bare = dir.path / "bare.json";
  BenchStore value = make_store(100 * 1024);
  const std::string text = mvd::codec::to_pretty(value);
  // Steady state: the store and its three generations all exist.
  for (int i = 0; i < 4; ++i) {
    if (!mvd::json_save(store, value)) std::abort();
  }

  std::vector<double> save_s, bare_s;
  const std::uint64_t syncs_before = mvd::platform::atomic_sync_count();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    mvd::bench::bare_write_fsync_rename(bare, text);
    const auto t1 = Clock::now();
    auto r = mvd::json_save(store, value);
    const auto t2 = Clock::now();
    if (!r) state.SkipWithError(r.message().c_str());
    bare_s.push_back(seconds(t1 - t0));
    save_s.push_back(seconds(t2 - t1));
    state.SetIterationTime(save_s.back());
  }
  const double n = static_cast<double>(state.iterations());
  // Medians: other writers on a shared disk make single flushes slow at
  // random, which sums would carry into the ratio.
  mvd::bench::set_median_ratio(state, "save_ms", save_s, "bare_ms", bare_s);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["fsyncs_per_save"] = static_cast<double>(mvd::platform::atomic_sync_count() - syncs_before) / n;
}
BENCHMARK(BM_store_save_100k)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_store_load_100k(benchmark::State& state) {
  mvd::bench::BenchDir dir("mvd-store-bench", mvd::bench::BenchDir::Base::TmpdirOrTmp);
  const fs::path store = dir.path / "saved-tasks.json";
  const BenchStore value = make_store(100 * 1024);
  if (!mvd::json_save(store, value)) std::abort();
  for (auto _ : state) {
    auto r = mvd::json_load<BenchStore>(store);
    if (!r) state.SkipWithError(r.message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_store_load_100k)->Unit(benchmark::kMillisecond);

// Prints the save's figures against the bare write after the table.
void print_summary(const mvd::bench::Runs& runs) {
  auto save = runs.counters_of("BM_store_save_100k");
  if (save.empty()) return;
  std::printf("one save of %.0f bytes (median): %.2f ms with %.1f fsyncs; bare write+fsync+rename: %.2f ms\n",
              double(save["bytes"]), double(save["save_ms"]), double(save["fsyncs_per_save"]), double(save["bare_ms"]));
  std::printf("save/bare time ratio (medians): %.2f (target <= 3.00)\n", double(save["ratio"]));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
