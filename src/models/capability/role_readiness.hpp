// Whether a role may use a model, from its capability proof: the gate's
// check with its French refusal, the per-role state the settings show, and
// the model id configured for a role. All texts come from the catalog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "models/capability/capability_cache.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct RuntimeStore;
struct RoleBinding;

enum class RoleKind : std::uint8_t { front, agent, vision };

struct CapabilityCheck {
  std::string state;  // "allowed", "unverified", "incompatible"
  std::string message;
  std::string guidance;
  std::string model_id;
  bool allowed = false;
};

struct RoleCapabilityState {
  std::string role;
  std::string model_id;
  std::string state;  // "unavailable", "unprobed", "ready", "incompatible"
  bool chat = false;
  bool tools = false;
  bool forced_tool_choice = false;
  bool usable_as_front = false;
  bool usable_as_coding_agent = false;
  bool vision = false;
  bool tool_continuation = false;
  bool multi_tool_flow = false;
  std::string reason;
  std::string detail;
  // The detail's reason code when the page acts on it
  // (refusal::kModelMissing); empty otherwise.
  std::string detail_code;

  static constexpr auto json_fields() {
    using S = RoleCapabilityState;
    return codec::record<S>(
        "RoleCapabilityState", codec::field("role", &S::role), codec::field("model_id", &S::model_id),
        codec::field("state", &S::state), codec::field("chat", &S::chat), codec::field("tools", &S::tools),
        codec::field("forced_tool_choice", &S::forced_tool_choice),
        codec::field("usable_as_front", &S::usable_as_front),
        codec::field("usable_as_coding_agent", &S::usable_as_coding_agent), codec::field("vision", &S::vision),
        codec::field("tool_continuation", &S::tool_continuation),
        codec::field("multi_tool_flow", &S::multi_tool_flow), codec::field("reason", &S::reason),
        codec::field("detail", &S::detail), codec::defaulted("detail_code", &S::detail_code).omit_if_empty());
  }
  friend bool operator==(const RoleCapabilityState&, const RoleCapabilityState&) = default;
};

CapabilityCheck capability_allowed(std::string_view model_id);
CapabilityCheck capability_unverified(std::string_view model_id);
CapabilityCheck capability_incompatible(std::string_view model_id, std::string_view message_key);
CapabilityCheck check_role_capability(const std::optional<CapabilityOutcome>& outcome, RoleKind role,
                                      std::string_view model_id);
// The refusal's first line, a line feed and the guidance.
std::string capability_failure_message(RoleKind role, const CapabilityCheck& check);
std::string capability_reprobe_message(std::string_view probe_failure);

bool check_front_model_capability(const RuntimeStore& store);
// The agent role's model holds a proof (« ✓ Compatible ») of a coding
// agent on the runtime and endpoint the role is bound to; read from the
// cache only, never probed.
bool agent_model_certified(const RuntimeStore& store);
// The front model takes a Discussion turn: its proof allows it, or says
// only that it did not answer in time (no verdict: the turn's own check
// tries it again), so that the agent's check never stands in for it.
bool front_model_takes_the_turn(const RuntimeStore& store);
Result<void> check_fast_model_capability(const RuntimeStore& store, const RoleBinding& fast);

RoleCapabilityState unavailable_role_state(std::string_view role, std::string_view model_id);
RoleCapabilityState role_state_from_capability(std::string_view role, std::string_view model_id,
                                               const CapabilityOutcome& outcome);
RoleCapabilityState capability_role_state(const RuntimeStore& view, std::string_view role, std::string_view model_id);
Result<std::string> role_model_id(const RuntimeStore& store, std::string_view role);

}  // namespace mvd
