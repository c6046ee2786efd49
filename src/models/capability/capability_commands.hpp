// The capability gate and the commands that show and test capabilities:
// `ensure_model_capability` answers from a valid proof and probes only when
// there is none; `model_capability_status` gives the four roles' states,
// `model_capability_cache_list` the current proofs, and the two probe
// commands test a role's model or a model file on demand.
#pragma once

#include <string_view>
#include <vector>

#include "models/capability/role_readiness.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

struct RoleCapabilityStatus {
  RoleCapabilityState front;
  RoleCapabilityState coding;
  RoleCapabilityState vision;
  RoleCapabilityState fast;
  static constexpr auto json_fields() {
    using S = RoleCapabilityStatus;
    return codec::record<S>("RoleCapabilityStatus", codec::field("front", &S::front),
                            codec::field("coding", &S::coding), codec::field("vision", &S::vision),
                            codec::field("fast", &S::fast));
  }
};

struct CapabilitySummary {
  std::string model_id;
  bool usable_as_front = false;
  bool usable_as_coding_agent = false;
  bool vision = false;
  bool tools = false;
  std::uint32_t probe_version = 0;
  static constexpr auto json_fields() {
    using S = CapabilitySummary;
    return codec::record<S>("CapabilitySummary", codec::field("model_id", &S::model_id),
                            codec::field("usable_as_front", &S::usable_as_front),
                            codec::field("usable_as_coding_agent", &S::usable_as_coding_agent),
                            codec::field("vision", &S::vision), codec::field("tools", &S::tools),
                            codec::field("probe_version", &S::probe_version));
  }
};

// Blocking (it may probe).
Result<void> ensure_model_capability(RoleKind role, std::string_view model_id);
// The same on a selection already loaded (the one above loads it, taking
// the defaults when it cannot be read).
Result<void> ensure_model_capability(RoleKind role, std::string_view model_id, const RuntimeStore& selection);
Result<RoleCapabilityStatus> model_capability_role_states();
std::vector<CapabilitySummary> model_capability_cache_list();
Result<RoleCapabilityState> model_capability_probe(std::string_view role);
// A probe's answer as the window shows it: a pass whose proof was not kept
// (the gate would refuse the model) is not shown as ready.
RoleCapabilityState capability_probe_state(std::string_view role, const std::string& model, const RuntimeStore& view,
                                           const CapabilityOutcome& outcome);
Result<RoleCapabilityState> model_capability_probe_file(std::string_view model_file);

void bind_capability_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
