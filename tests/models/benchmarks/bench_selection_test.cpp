// The best benchmark record per goal, with its tie rules, as one table.
#include <gtest/gtest.h>

#include "models/benchmarks/bench_selection.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The table rows fill this struct by position, so a new field belongs at the end. One put in the
// middle would shift the values of the longer rows.
struct Rec {
  std::string key;
  std::optional<double> tps;
  std::optional<std::uint64_t> ram;
  std::uint32_t context = 8192;
  bool pagefile = false;
  bool stale = false;
  bool stable = true;
  int gpus = 1;
};

// The context goes into both the record and its summary. GPU ids are numbered from nvidia-0, so
// gpus = 2 gives a record that counts as a split for the "multi" goal.
BenchRecord make(const Rec& r) {
  BenchRecord b;
  b.tuning_key = r.key;
  b.context = r.context;
  b.summary.context = r.context;
  b.summary.uncached_tps = r.tps;
  b.summary.ram_bytes = r.ram;
  b.summary.pagefile_observed = r.pagefile;
  b.summary.stable = r.stable;
  b.stale = r.stale;
  for (int i = 0; i < r.gpus; ++i) b.gpu_ids.push_back("nvidia-" + std::to_string(i));
  return b;
}

TEST(BenchSelection, BestPerGoal) {
  struct Case {
    const char* what;
    std::vector<Rec> records;
    // Expected tuning key (or "" for nothing) for speed, context, memory, multi, balanced.
    std::array<std::string, 5> best;
  };
  // The balanced column follows from the score: 40 tok/s at 8 GiB gives 40 / 9 + 0.15, about 4.59,
  // while 30 tok/s at 2 GiB gives 10.15, or 5.15 with a page file, so "b" wins both times. On a
  // full tie the later record wins, except for memory, where the earlier one does. Speeds of
  // 20.004 and 20.001 count as equal, which is why "d" beats "c" for context.
  const Case cases[] = {
      {"empty", {}, {"", "", "", "", ""}},
      {"none stable", {{"a", 40, GiB, 8192, false, false, false}}, {"", "", "", "", ""}},
      {"no speed", {{"a", std::nullopt, GiB}}, {"", "", "", "", ""}},
      {"40 and 30 tok/s with 8 and 2 GiB",
       {{"a", 40, 8 * GiB}, {"b", 30, 2 * GiB}},
       {"a", "a", "b", "", "b"}},
      {"the second with page file", {{"a", 40, 8 * GiB}, {"b", 30, 2 * GiB, 8192, true}}, {"a", "a", "b", "", "b"}},
      {"equal speeds and memory", {{"a", 30, 2 * GiB}, {"b", 30, 2 * GiB}}, {"b", "b", "a", "", "b"}},
      {"stale fastest", {{"a", 90, GiB, 8192, false, true}, {"b", 30, 2 * GiB}}, {"b", "b", "b", "", "b"}},
      {"larger context wins, then speed",
       {{"a", 50, GiB, 16384}, {"b", 20, GiB, 32768}, {"c", 20.004, GiB, 32768}, {"d", 20.001, GiB, 32768}},
       {"a", "d", "a", "", "a"}},
      {"multi among single-GPU records", {{"a", 40, GiB}, {"b", 30, GiB}}, {"a", "a", "a", "", "a"}},
      {"multi picks the best split",
       {{"a", 80, GiB}, {"b", 30, 4 * GiB, 8192, false, false, true, 2}, {"c", 35, 2 * GiB, 8192, false, false, true, 2}},
       {"a", "a", "a", "c", "a"}},
      {"a record without ram_bytes",
       {{"a", 90, std::nullopt}, {"b", 10, 20 * GiB}},
       {"a", "a", "b", "", "a"}},
      {"only records without ram_bytes", {{"a", 90, std::nullopt}, {"b", 10, std::nullopt}}, {"a", "a", "a", "", "a"}},
  };
  const std::array<std::string, 5> goals{"speed", "context", "memory", "multi", "balanced"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<BenchRecord> records;
    for (const auto& r : c.records) records.push_back(make(r));
    for (std::size_t g = 0; g < goals.size(); ++g) {
      const auto best = best_bench_record(goals[g], records);
      EXPECT_EQ(best ? best->tuning_key : "", c.best[g]) << goals[g];
    }
    // An unknown goal id must give the same record as "balanced", and likewise nothing when no
    // record qualifies.
    const auto balanced = best_bench_record("balanced", records);
    const auto unknown = best_bench_record("fastest-please", records);
    EXPECT_EQ(unknown ? unknown->tuning_key : "", balanced ? balanced->tuning_key : "") << "unknown id";
  }
}

TEST(BenchSelection, BalancedScore) {
  // The score is the speed over (1 + GiB of memory), halved when a page file was observed or
  // estimated, plus a context bonus of 0.15 at 8192 and 0.3 at 16384. Unknown memory counts like 8
  // GiB, hence 18 / 9.
  EXPECT_DOUBLE_EQ(balanced_score(make({"a", 40, 8 * GiB})), 40.0 / 9 + 0.15);
  EXPECT_DOUBLE_EQ(balanced_score(make({"b", 30, 2 * GiB, 8192, true})), 30.0 / 3 / 2 + 0.15);
  EXPECT_DOUBLE_EQ(balanced_score(make({"c", 18, std::nullopt, 16384})), 18.0 / 9 + 0.3);
  auto estimated = make({"d", 20, GiB});
  estimated.summary.pagefile_estimated = true;
  EXPECT_DOUBLE_EQ(balanced_score(estimated), 20.0 / 2 / 2 + 0.15);
  EXPECT_DOUBLE_EQ(balanced_score(make({"e", std::nullopt, GiB, 0})), 0.0);
}

}  // namespace
}  // namespace mvd
