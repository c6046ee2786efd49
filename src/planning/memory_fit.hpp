// Which GPU or GPUs one local instance runs on, which of its saved settings
// cannot be honoured, and whether its weights fit the chosen card. The
// estimate is coarse on purpose: the model file's size against one card's
// total VRAM with two fixed margins; the KV cache and the RAM/VRAM split are
// not measured, and the notes say so. Pure computations over their
// arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "records/codec/codec.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/runtime_checks.hpp"

namespace mvd::planning {

inline constexpr std::uint64_t kRuntimeOverheadBytes = 805306368;  // 768 MiB
inline constexpr std::uint64_t kSafetyMarginBytes = 536870912;     // 512 MiB

// A live instance of the runtime host: its id, model, signature, roles and
// the weight bytes counted for it.
using RunningInstancePlan = InstancePlanCopy;

// The estimate's verdict: `state` is its French word, shown on the board;
// `state_code` is what the launch check decides on.
inline constexpr std::string_view kEstimateCompatible = "compatible";
inline constexpr std::string_view kEstimateTight = "tight";
inline constexpr std::string_view kEstimateUnknown = "unknown";
inline constexpr std::string_view kEstimateUnavailable = "unavailable";
inline constexpr std::string_view kEstimateLikelyInsufficient = "likely_insufficient";
inline constexpr std::string_view kEstimateImpossible = "impossible";

struct MemoryEstimate {
  std::string state;
  std::string state_code;
  std::optional<std::uint64_t> weights;
  std::optional<std::uint64_t> context;  // never estimated
  std::optional<std::uint64_t> overhead;
  std::optional<std::uint64_t> margin;
  std::optional<std::uint64_t> available;
  std::uint64_t others = 0;
  std::string note;
  friend bool operator==(const MemoryEstimate&, const MemoryEstimate&) = default;
  static constexpr auto json_fields() {
    using E = MemoryEstimate;
    return codec::record<E>("MemoryEstimate", codec::field("state", &E::state),
                            codec::defaulted("state_code", &E::state_code), codec::nullable("weights", &E::weights),
                            codec::nullable("context", &E::context), codec::nullable("overhead", &E::overhead),
                            codec::nullable("margin", &E::margin), codec::nullable("available", &E::available),
                            codec::field("others", &E::others), codec::field("note", &E::note));
  }
};

struct InstancePlan {
  std::string instance_id;
  std::string model_file;
  std::vector<std::string> roles;
  std::vector<std::string> requested_gpu_ids;
  std::vector<std::string> selected_gpu_ids;
  std::string backend;
  std::string split;
  std::string cpu_weights;
  std::uint32_t context_tokens = 0;
  MemoryEstimate estimate;
  std::vector<std::string> unmet;
  bool reload = false;
  std::string signature;
  std::string ambiguity;
  std::string pending;
  static constexpr auto json_fields() {
    using P = InstancePlan;
    return codec::record<P>(
        "InstancePlan", codec::field("instance_id", &P::instance_id), codec::field("model_file", &P::model_file),
        codec::field("roles", &P::roles), codec::field("requested_gpu_ids", &P::requested_gpu_ids),
        codec::field("selected_gpu_ids", &P::selected_gpu_ids), codec::field("backend", &P::backend),
        codec::field("split", &P::split), codec::field("cpu_weights", &P::cpu_weights),
        codec::field("context_tokens", &P::context_tokens), codec::field("estimate", &P::estimate),
        codec::field("unmet", &P::unmet), codec::field("reload", &P::reload),
        codec::field("signature", &P::signature), codec::field("ambiguity", &P::ambiguity),
        codec::field("pending", &P::pending));
  }
};

// The figures of one launch before any card verdict: the weights with the
// two margins, the available memory and the weights of the other live
// instances (each id once), with the uncertainty note.
MemoryEstimate uncertain_memory_estimate(std::string_view instance_id, bool weights_known, std::uint64_t weights,
                                         std::uint64_t available, const std::vector<RunningInstancePlan>& running);

// The plan of one instance over these GPUs and live instances. Callers pass
// the model file's size (unknown when its metadata cannot be read), the
// machine's available memory and `two_gpu_split_valid` of the instance.
InstancePlan compute_instance_plan(const InstanceRecord& instance, const std::vector<PlanGpu>& gpus,
                                   const std::vector<RunningInstancePlan>& running, bool weights_known,
                                   std::uint64_t weights, std::uint64_t available, bool split_allowed);

// The size of a model file from its metadata; none when it cannot be read.
std::optional<std::uint64_t> model_weights_bytes(std::string_view model_file);
// The plan as the board and the launch check make it: the model file's size,
// these rows and live instances, the available memory, and the split allowed
// when `two_gpu_split_valid` holds for the instance.
InstancePlan plan_instance(const InstanceRecord& instance, const std::vector<PlanGpu>& gpus,
                           const std::vector<RunningInstancePlan>& running, std::uint64_t available);

}  // namespace mvd::planning
