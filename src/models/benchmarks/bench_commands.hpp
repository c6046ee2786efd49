// The page's benchmark commands: start a run on a worker thread, follow its
// progress beside the stored results of one model file and the best of them
// per goal, ask it to stop, and save a chosen result as the model's GPU
// placement. The stale flags of an answer are computed for that answer and
// never stored; only an accepted multi-GPU placement marks stored records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "models/benchmarks/bench_runner.hpp"
#include "models/benchmarks/bench_variants.hpp"
#include "models/benchmarks/benchmark_records.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

struct BenchCategory {
  std::string id;
  std::string label;  // a message-catalog key; the page translates it
  std::string tuning_key;
  std::string detail;

  static constexpr auto json_fields() {
    using R = BenchCategory;
    return codec::record<R>("BenchCategory", codec::field("id", &R::id), codec::field("label", &R::label),
                            codec::field("tuning_key", &R::tuning_key), codec::field("detail", &R::detail));
  }
  friend bool operator==(const BenchCategory&, const BenchCategory&) = default;
};

struct BenchStatus {
  BenchProgress progress;
  std::vector<BenchRecord> records;
  std::vector<BenchCategory> categories;

  static constexpr auto json_fields() {
    using R = BenchStatus;
    return codec::record<R>("BenchStatus", codec::field("progress", &R::progress),
                            codec::field("records", &R::records), codec::field("categories", &R::categories));
  }
  friend bool operator==(const BenchStatus&, const BenchStatus&) = default;
};

// Current only with schema 1, the given digest, the runtime the runner
// measures with and GPU ids that are all among `gpu_ids`.
bool record_is_stale(const BenchRecord& record, std::string_view digest, const std::vector<std::string>& gpu_ids);
// The best record for the goal, described as "label · backend · 16K · 45.13
// tok/s"; none without one.
std::optional<BenchCategory> bench_category(std::string_view id, std::string_view label_key,
                                            const std::vector<BenchRecord>& records);
// Whether the record was measured with the placement's GPUs and split.
bool record_matches_placement(const BenchRecord& record, const SavedPlacement& placement);

BenchStatus model_benchmark_status(const std::string& model_file);
// The progress is "starting" before the worker exists, so a worker that
// ends at once has the last word. False from `spawn`: the error "benchmark".
Result<BenchStatus> model_benchmark_start(const std::string& model_file, const std::string& mode,
                                          const std::string& goal,
                                          const std::function<bool(std::string, std::string, std::string)>& spawn);
BenchStatus model_benchmark_cancel();
Result<BenchStatus> model_benchmark_apply(const std::string& model_file, const std::string& tuning_key, bool confirm);

// Saves the variant as the model's manual placement ("single" below two
// GPUs, with no split).
Result<void> apply_variant_placement(const std::string& model_file, const BenchVariant& variant, bool confirmed);
// For hardware planning when it accepts a multi-GPU placement: this model's
// records measured otherwise are marked stale and the file saved, when any.
void mark_other_placement_benchmarks_stale(const std::string& model_file, const SavedPlacement& placement);

void bind_benchmark_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
