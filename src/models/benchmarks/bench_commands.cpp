/*
 * Answers the page's benchmark commands from three sources: the stored records, the GPUs now
 * present and the shared progress of the run. Start and apply both end in model_benchmark_status,
 * which rebuilds the answer from the record file. Records belong to a model by the last part of
 * its path, and count as current by digest, schema, runtime version and GPUs. Applying a result
 * finds its record by tuning key, turns it back into a variant and saves that as a manual
 * placement.
 */
#include "models/benchmarks/bench_commands.hpp"
#include "records/french_figures.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "hardware/gpu_inventory.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "models/benchmarks/bench_selection.hpp"
#include "models/gguf/gguf_metadata.hpp"

namespace mvd {
namespace {

struct CategoryRow {
  std::string_view id;
  std::string_view label_key;
};
// The answer lists the categories in this order; a goal without a best record is left out.
constexpr std::array<CategoryRow, 5> kCategories{{{"speed", "bench.fastest"},
                                                  {"context", "bench.context"},
                                                  {"memory", "bench.memory"},
                                                  {"balanced", "bench.balanced"},
                                                  {"multi", "bench.multi"}}};

// Folders are ignored, so a moved model keeps its records; the digest check in record_is_stale
// then tells apart different files of one name.
bool same_file_name(std::string_view a, std::string_view b) {
  return bench_file_name_part(a) == bench_file_name_part(b);
}

std::string two_decimals(double value) { return decimal_comma(value, 2); }

std::vector<std::string> current_gpu_ids() {
  std::vector<std::string> ids;
  for (const auto& gpu : collect_gpu_inventory().gpus) ids.push_back(gpu.id);
  return ids;
}

}  // namespace

bool record_is_stale(const BenchRecord& record, std::string_view digest, const std::vector<std::string>& gpu_ids) {
  if (record.schema != kBenchSchema || record.model_digest != digest || record.runtime_version != kBenchRuntimeVersion)
    return true;
  // The record's GPUs need only be a subset of those present: one measured on A stays current when
  // B is added, but goes stale when A is removed.
  for (const auto& id : record.gpu_ids)
    if (std::find(gpu_ids.begin(), gpu_ids.end(), id) == gpu_ids.end()) return true;
  return false;
}

std::optional<BenchCategory> bench_category(std::string_view id, std::string_view label_key,
                                            const std::vector<BenchRecord>& records) {
  const auto best = best_bench_record(id, records);
  if (!best) return std::nullopt;
  // An unstable record, or one without an uncached speed, is shown with speed 0 instead of losing
  // its category.
  const double speed = best->summary.stable && best->summary.uncached_tps ? *best->summary.uncached_tps : 0.0;
  BenchCategory c;
  c.id = std::string(id);
  c.label = std::string(label_key);
  c.tuning_key = best->tuning_key;
  // The context is divided as an integer: 16384 tokens read 16K, 5000 read 4K.
  c.detail = best->label + " · " + best->backend + " · " + std::to_string(best->summary.context / 1024) + "K · " +
             two_decimals(speed) + " tok/s";
  return c;
}

// Context is not compared, so a record of the same placement at another context length still
// matches. The GPU ids and the split are compared in order.
bool record_matches_placement(const BenchRecord& record, const SavedPlacement& placement) {
  return record.backend == placement.backend && record.gpu_ids == placement.gpu_ids &&
         record.split_mode == placement.split_mode && record.tensor_split == placement.tensor_split &&
         record.gpu_layers == placement.gpu_layers;
}

BenchStatus model_benchmark_status(const std::string& model_file) {
  const std::string digest = models::model_file_digest(model_file);
  const auto gpu_ids = current_gpu_ids();
  BenchStatus status;
  // The loaded list is a temporary that lives as long as the loop, so matching records can be
  // moved out of it.
  for (auto& r : load_benchmark_file().records)
    if (same_file_name(r.model_path, model_file)) status.records.push_back(std::move(r));
  // With a saved multi-GPU placement, records measured any other way are stale too. The flag is
  // assigned afresh, whatever value was stored.
  const auto multi = saved_multi_gpu_placement(model_file);
  for (auto& r : status.records)
    r.stale = record_is_stale(r, digest, gpu_ids) || (multi && !record_matches_placement(r, *multi));
  status.progress = bench_progress();
  // Runs after the flags are set, so that best_bench_record is given the fresh ones.
  for (const auto& row : kCategories)
    if (auto c = bench_category(row.id, row.label_key, status.records)) status.categories.push_back(std::move(*c));
  return status;
}

Result<BenchStatus> model_benchmark_start(const std::string& model_file, const std::string& mode,
                                          const std::string& goal,
                                          const std::function<bool(std::string, std::string, std::string)>& spawn) {
  const std::string chosen = goal.empty() ? std::string("balanced") : goal;
  // Before the worker exists: a worker that ends at once then writes its
  // final state after this one, and the page never polls a finished run.
  set_bench_progress({true, mode, 0, 0, "", "starting", "", chosen});
  // Without a worker nobody else would end the running state set above, so it is replaced by a
  // failed one here.
  if (!spawn(model_file, mode, chosen)) {
    set_bench_progress({false, mode, 0, 0, "", "failed", "", chosen});
    return fail("benchmark");
  }
  return model_benchmark_status(model_file);
}

// Raises the flag and answers at once, without loading records or touching the shared progress.
// The run may still be going; it writes its own final state when it notices the flag.
BenchStatus model_benchmark_cancel() {
  request_benchmark_cancel();
  BenchStatus status;
  status.progress.phase = "cancelled";
  return status;
}

Result<BenchStatus> model_benchmark_apply(const std::string& model_file, const std::string& tuning_key, bool confirm) {
  if (!confirm) return fail("confirm");
  // Only this model's own current result: a tuning key does not name the
  // model, and another file's record, or one measured on GPUs now gone,
  // would be saved as this model's placement.
  const std::string digest = models::model_file_digest(model_file);
  const auto gpu_ids = current_gpu_ids();
  const auto records = load_benchmark_file().records;
  const auto chosen = std::find_if(records.begin(), records.end(), [&](const BenchRecord& r) {
    return r.tuning_key == tuning_key && r.summary.stable && same_file_name(r.model_path, model_file) &&
           !record_is_stale(r, digest, gpu_ids);
  });
  // An unknown key, an unstable result and a stale one all get this same error.
  if (chosen == records.end()) return fail("benchmark");
  // The true stands for the confirmation tested at the top. Status is read after the save, so its
  // stale flags already follow the new placement.
  if (auto saved = apply_variant_placement(model_file, variant_from_record(*chosen), true); !saved.ok())
    return saved.error();
  return model_benchmark_status(model_file);
}

Result<void> apply_variant_placement(const std::string& model_file, const BenchVariant& variant, bool confirmed) {
  if (!confirmed) return fail("confirm");
  // Built only to learn whether the variant can be launched; the arguments are not kept, and a
  // refusal is passed on as the error.
  const auto args = bench_launch_args(variant);
  if (!args.ok()) return fail(args.refusal);
  SavedPlacement p;
  p.model_file = model_file;
  // Decided by the number of GPUs and not by the variant's split mode, so a split left over in a
  // one-GPU variant is not saved.
  const bool multi = variant.gpu_ids.size() >= 2;
  p.mode = multi ? "multi" : "single";
  p.backend = variant.backend;
  p.gpu_ids = variant.gpu_ids;
  p.split_mode = multi ? variant.split_mode : "none";
  if (multi) p.tensor_split = variant.tensor_split;
  p.gpu_layers = variant.gpu_layers;
  p.context_tokens = variant.context;
  p.manual = true;
  return save_model_placement(p);
}

void mark_other_placement_benchmarks_stale(const std::string& model_file, const SavedPlacement& placement) {
  // Holds the records of all models, and the whole list goes back to the save below.
  auto records = load_benchmark_file().records;
  bool marked = false;
  for (auto& r : records) {
    // Records already stale are passed over, so the file is not written again when nothing
    // changes.
    if (r.stale || !same_file_name(r.model_path, model_file) || record_matches_placement(r, placement)) continue;
    r.stale = true;
    marked = true;
  }
  if (marked) save_benchmark_records(records);
}

// The start handler keeps a reference to run_time, which must outlive every call made through the
// registry. The named arguments follow the order of each handler's parameters.
void bind_benchmark_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind(
      "model_benchmark_start",
      [&run_time](const std::string& model_file, const std::string& mode, const std::string& goal) {
        return model_benchmark_start(model_file, mode, goal, [&run_time](std::string f, std::string m, std::string g) {
          return spawn_model_benchmark(run_time, std::move(f), std::move(m), std::move(g));
        });
      },
      ipc::arg<std::string>("modelFile"), ipc::arg<std::string>("mode"), ipc::arg<std::string>("goal"));
  registry.bind(
      "model_benchmark_status", [](const std::string& model_file) { return model_benchmark_status(model_file); },
      ipc::arg<std::string>("modelFile"));
  registry.bind("model_benchmark_cancel", [] { return model_benchmark_cancel(); });
  registry.bind(
      "model_benchmark_apply",
      [](const std::string& model_file, const std::string& tuning_key, bool confirm) {
        return model_benchmark_apply(model_file, tuning_key, confirm);
      },
      ipc::arg<std::string>("modelFile"), ipc::arg<std::string>("tuningKey"), ipc::arg<bool>("confirm"));
}

}  // namespace mvd
