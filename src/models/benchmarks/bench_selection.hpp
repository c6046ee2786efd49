// The best benchmark record for one of the page's goals: "speed", "context",
// "memory", "multi" or "balanced" (any other id counts as "balanced").
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "models/benchmarks/benchmark_records.hpp"

namespace mvd {

// Stable, fresh records with a measured uncached speed, in list order.
std::vector<BenchRecord> bench_candidates(const std::vector<BenchRecord>& records);
// Speed per GiB of resident memory plus one (÷ 9 when unknown), halved with
// page-file use, plus 0.15 per 8192 tokens of context.
double balanced_score(const BenchRecord& record);
std::optional<BenchRecord> best_bench_record(std::string_view id, const std::vector<BenchRecord>& records);

}  // namespace mvd
