// Telling GPUs apart for a launch: the plan rows of the inventory, the
// two-GPU layer-split test, whether a runtime binary identifies each card of
// a split without ambiguity, which backend does, and the proof that a binary
// run with one GPU made visible sees exactly that card.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hardware/gpu_inventory.hpp"
#include "hardware/placement_store.hpp"
#include "planning/runtime_probes.hpp"
#include "platform/result.hpp"
#include "runtime/help_parsers.hpp"
#include "runtime/launch_args.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd::planning {

// One backend binary as probed: "cuda" or "vulkan", what it listed for
// --list-devices and the flags its --help offers.
using BackendProbe = ProbedRuntime;

// One GPU offered for isolation proof: vendor and executable (its identity),
// the card, the variable and value that make only it visible, and what the
// binary listed under them.
using IsolationCandidate = RuntimeDeviceProbe;

enum class IsolationRefusal { NotUsable, CompatibilityNotProven, NotIsolated };

std::vector<PlanGpu> plan_gpu_entries(const std::vector<GpuDevice>& devices);

// Every id names a usable row (true for no ids).
bool all_gpus_usable(const std::vector<std::string>& ids, const std::vector<PlanGpu>& gpus);
// The managed runtime on cuda or vulkan, split "layer" over two different
// usable cards with two non-zero parts and 1 to 64 GPU layers.
bool two_gpu_split_valid(const InstanceRecord& instance, const std::vector<PlanGpu>& gpus);

// "CUDA" for "cuda", "Vulkan" for "vulkan", empty otherwise.
std::string device_prefix_for_backend(std::string_view backend);
// Each id's usable card matched to its own listed device of that prefix;
// a French refusal otherwise.
Result<void> check_cards_identified(const BackendProbe& probe, const std::vector<PlanGpu>& gpus,
                                    const std::vector<std::string>& ids, std::string_view prefix);
// The first of "vulkan"/"cuda" among the names whose probe identifies the
// instance's cards.
std::optional<std::string> first_identifying_backend(const std::vector<std::string>& names,
                                                     const std::vector<BackendProbe>& probes,
                                                     const std::vector<PlanGpu>& gpus, const InstanceRecord& instance);

std::variant<IsolationProof, IsolationRefusal> prove_isolated_device(const IsolationCandidate& candidate);

std::string split_memory_refusal();

}  // namespace mvd::planning
