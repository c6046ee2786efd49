/*
 * Narrows the benchmark records to usable ones and picks a single winner for a goal. Every goal
 * scans the same filtered pointers in list order with its own comparison, so ties depend on that
 * comparison and on the order of the records. The winner is copied on return, so the pointers
 * never outlive the caller's list.
 */
#include "models/benchmarks/bench_selection.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace mvd {
namespace {

double uncached(const BenchRecord& r) { return r.summary.uncached_tps.value_or(0.0); }

bool candidate(const BenchRecord& r) { return r.summary.stable && r.summary.uncached_tps && !r.stale; }

// The last of the equal best scores: a later record wins a tie.
const BenchRecord* best_balanced(const std::vector<const BenchRecord*>& candidates) {
  const BenchRecord* best = nullptr;
  for (const auto* r : candidates)
    if (!best || !(balanced_score(*best) > balanced_score(*r))) best = r;
  return best;
}

}  // namespace

std::vector<BenchRecord> bench_candidates(const std::vector<BenchRecord>& records) {
  std::vector<BenchRecord> out;
  for (const auto& r : records)
    if (candidate(r)) out.push_back(r);
  return out;
}

// With 30 tokens/s, 2 GiB resident and no page-file use, 30 / (2 + 1) gives 10; a 16384 context
// adds 0.30, so the score is 10.3.
double balanced_score(const BenchRecord& r) {
  double u = uncached(r);
  if (r.summary.ram_bytes) u /= static_cast<double>(*r.summary.ram_bytes) / 1073741824.0 + 1.0;
  else u /= 9.0;
  if (r.summary.pagefile_observed.value_or(false) || r.summary.pagefile_estimated) u /= 2.0;
  return u + 0.15 * static_cast<double>(r.context) / 8192.0;
}

std::optional<BenchRecord> best_bench_record(std::string_view id, const std::vector<BenchRecord>& records) {
  // Pointers into the list: the status asks this for every goal once a second.
  std::vector<const BenchRecord*> candidates;
  for (const auto& r : records)
    if (candidate(r)) candidates.push_back(&r);
  if (candidates.empty()) return std::nullopt;
  const BenchRecord* best = nullptr;
  // The negated comparison lets a later record replace an equal one, as in best_balanced.
  if (id == "speed") {
    for (const auto* r : candidates)
      if (!best || !(uncached(*best) > uncached(*r))) best = r;
  } else if (id == "context") {
    // Speeds compared in hundredths, cut toward zero.
    const auto speed_key = [](const BenchRecord& r) { return std::trunc(uncached(r) * 100.0); };
    for (const auto* r : candidates) {
      if (best) {
        if (r->summary.context < best->summary.context) continue;
        if (r->summary.context == best->summary.context && speed_key(*r) < speed_key(*best)) continue;
      }
      best = r;
    }
  } else if (id == "memory") {
    // Unknown memory counts as the largest value, so it loses to any smaller figure. The strict
    // comparison keeps the earliest of equal records, unlike the other goals.
    const auto ram = [](const BenchRecord& r) {
      return r.summary.ram_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
    };
    for (const auto* r : candidates)
      if (!best || ram(*r) < ram(*best)) best = r;
  } else if (id == "multi") {
    // May stay empty, in which case best_balanced returns null and the caller gets no record.
    std::vector<const BenchRecord*> multi;
    for (const auto* r : candidates)
      if (r->gpu_ids.size() >= 2) multi.push_back(r);
    best = best_balanced(multi);
  } else {
    best = best_balanced(candidates);
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace mvd
