// Which GPU a launch runs on: the proof that the runtime build isolates the
// requested (or best) card, and the placement of a model split by layers
// over two proven cards. Nothing is left for the server to choose among
// several GPUs: a French refusal names what is missing instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "platform/result.hpp"
#include "runtime/launch_args.hpp"
#include "runtime/launch_neighbours.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd::planning {

// The requested id's first probe proven, or, without an id, the card with
// the most memory that the instance's vendor (then nvidia, then amd)
// isolates, ties to the smaller id.
Result<IsolationProof> prove_requested_gpu(const std::vector<RuntimeDeviceProbe>& probes, std::string_view vendor,
                                           const std::optional<std::string>& requested_id);

// Two GPUs sharing the model by layers: "--parallel 1", both listed ids,
// "--split-mode layer", the tensor split, the layer count and "--fit off",
// after the load mode; a refusal unless the build confirms every option and
// tells the two cards apart.
LaunchPlan multi_gpu_split_args(const MultiGpuInput& in);

// The managed runtime on cuda, split "layer" over two different usable
// cuda cards, two non-zero parts, 1 to 64 GPU layers.
bool is_validated_cuda_split(const InstanceRecord& instance, const std::vector<PlanGpuRow>& rows);

// The rows of the ids, in the ids' order; unknown ids skipped, the first
// row of an id taken.
std::vector<PlanGpuRow> plan_rows_for_ids(const std::vector<std::string>& ids, const std::vector<PlanGpuRow>& rows);

}  // namespace mvd::planning
