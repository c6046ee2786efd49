/*
 * Decides whether one launch may go ahead by asking the injected estimate for a plan and turning
 * it into a LaunchFit, where an empty block_note means nothing stops the start. The plan supplies
 * the signature, backend and cards; its unmet settings are looked at first, then its verdict code,
 * weighed against the other live instances and the user's confirmation. planned_estimate is the
 * estimate that runs the real plan computation.
 */
#include "planning/launch_memory_check.hpp"

#include <algorithm>

#include "app/refusal_codes.hpp"
#include "planning/gpu_identification.hpp"
#include "planning/gpu_isolation.hpp"

namespace mvd::planning {

InstancePlan planned_estimate(const InstanceRecord& r, const std::vector<PlanGpuRow>& rows,
                              const std::vector<RunningInstancePlan>& running, std::uint64_t model_size,
                              std::uint64_t launcher_context, bool split_valid) {
  return compute_instance_plan(r, rows, running, model_size != 0, model_size, launcher_context, split_valid);
}

LaunchFit launch_memory_check(const InstanceRecord& r, const std::vector<PlanGpuRow>& rows, bool confirmed,
                              std::uint64_t model_size, std::uint64_t launcher_context,
                              const std::vector<RunningInstancePlan>& running, const InstanceEstimate& estimate) {
  // Either test is enough to let the plan accept two cards; with neither, planned_estimate reports
  // two usable selected cards as an unmet setting.
  const bool split_valid = two_gpu_split_valid(r, rows) || is_validated_cuda_split(r, rows);
  const InstancePlan plan = estimate(r, rows, running, model_size, launcher_context, split_valid);
  const bool not_running = std::none_of(running.begin(), running.end(),
                                        [&](const RunningInstancePlan& e) { return e.instance_id == r.id; });

  LaunchFit fit = plan_settings_of(r);
  fit.placement_signature = plan.signature;
  fit.backend = plan.backend;
  fit.gpu_ids = plan.selected_gpu_ids;
  if (!fit.gpu_ids.empty()) {
    const auto first = plan_rows_for_ids({fit.gpu_ids.front()}, rows);
    if (!first.empty()) {
      fit.first_gpu_id = first.front().id;
      fit.first_gpu_device_index = first.front().device_index;
    }
  }
  // Decided on the verdict's code; its French word is only what is shown.
  const std::string& verdict = plan.estimate.state_code;
  fit.verdict = plan.estimate.state;

  if (!plan.unmet.empty()) {
    for (const auto& reason : plan.unmet) fit.block_note += (fit.block_note.empty() ? "" : " · ") + reason;
  } else if (not_running && plan.estimate.others != 0 && verdict == kEstimateUnavailable && !confirmed) {
    // With planned_estimate, others is nonzero only once the weights are known, and this verdict
    // survives only when no card was judged. With others at 0 the same verdict starts unasked.
    fit.block_note = kUnconfirmedBesideOthers;
    fit.block_code = std::string(refusal::kAnotherInstanceLoaded);
  } else if (verdict == kEstimateImpossible && r.cpu_weights != "forbidden") {
    // Confirmation does not lift this block.
    fit.block_note = plan.estimate.state;
  } else if (r.cpu_weights == "forbidden") {
    // The all-on-GPU placement decides.
  } else if (verdict == kEstimateCompatible || verdict == kEstimateTight || verdict == kEstimateUnknown ||
             verdict == kEstimateUnavailable || verdict == kEstimateLikelyInsufficient) {
  } else if (!confirmed) {
    fit.block_note = plan.estimate.state;
  }
  return fit;
}

}  // namespace mvd::planning
