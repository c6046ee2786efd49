// Save and load of a 100 KB JSON store, beside the bare write + fsync +
// rename of the same bytes, interleaved with the saves in the same loop so
// that both see the same disk. Reports the time of one save, its flushes to
// disk and the save/bare ratio (target <= 3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// A private folder on the disk under test ($TMPDIR or /tmp).
struct BenchDir {
  fs::path path;
  BenchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/mvd-store-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void bare_write_fsync_rename(const fs::path& target, const std::string& bytes) {
  const fs::path tmp = target.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::fsync(fd) != 0)
    std::abort();
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0) std::abort();
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void BM_store_save_100k(benchmark::State& state) {
  BenchDir dir;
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
    bare_write_fsync_rename(bare, text);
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
  const double save_median = median(save_s), bare_median = median(bare_s);
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["save_ms"] = save_median * 1e3;
  state.counters["bare_ms"] = bare_median * 1e3;
  state.counters["ratio"] = save_median / bare_median;
  state.counters["fsyncs_per_save"] = static_cast<double>(mvd::platform::atomic_sync_count() - syncs_before) / n;
}
BENCHMARK(BM_store_save_100k)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_store_load_100k(benchmark::State& state) {
  BenchDir dir;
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
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.benchmark_name().rfind("BM_store_save_100k", 0) == 0) save_ = r.counters;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (save_.empty()) return;
    std::printf("one save of %.0f bytes (median): %.2f ms with %.1f fsyncs; bare write+fsync+rename: %.2f ms\n",
                double(save_["bytes"]), double(save_["save_ms"]), double(save_["fsyncs_per_save"]),
                double(save_["bare_ms"]));
    std::printf("save/bare time ratio (medians): %.2f (target <= 3.00)\n", double(save_["ratio"]));
  }

 private:
  benchmark::UserCounters save_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
