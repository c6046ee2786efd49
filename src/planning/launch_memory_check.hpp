// Whether the memory estimate lets a launch go ahead, and which text stops
// it. The estimate is passed in, so the decision is a pure function of the
// instance, the rows, the live instances and the user's confirmation.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "hardware/placement_store.hpp"
#include "planning/memory_fit.hpp"
#include "runtime/launch_neighbours.hpp"

namespace mvd::planning {

// The estimate of one instance: rows, live instances, model size in bytes,
// the launcher's context (the available memory) and whether the instance
// is a validated two-GPU split.
using InstanceEstimate =
    std::function<InstancePlan(const InstanceRecord&, const std::vector<PlanGpuRow>&,
                               const std::vector<RunningInstancePlan>&, std::uint64_t model_size,
                               std::uint64_t launcher_context, bool split_valid)>;

LaunchFit launch_memory_check(const InstanceRecord& instance, const std::vector<PlanGpuRow>& rows, bool confirmed,
                              std::uint64_t model_size, std::uint64_t launcher_context,
                              const std::vector<RunningInstancePlan>& running, const InstanceEstimate& estimate);

// The planning's own estimate (`compute_instance_plan`, the size unknown
// when 0).
InstancePlan planned_estimate(const InstanceRecord& instance, const std::vector<PlanGpuRow>& rows,
                              const std::vector<RunningInstancePlan>& running, std::uint64_t model_size,
                              std::uint64_t launcher_context, bool split_valid);

}  // namespace mvd::planning
