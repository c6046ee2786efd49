/*
 * Turns cached probe outcomes into answers about roles: may this model take the role, what to tell
 * the user if not, and which state to show. Each question starts from a lookup by runtime,
 * endpoint and model, and no probe is started here. The checks return a CapabilityCheck, a bool or
 * an error text, while the role states carry the single flags along with a state word and a
 * detail.
 */
#include "models/capability/role_readiness.hpp"

#include <array>
#include <filesystem>
#include <utility>

#include "app/message_catalog.hpp"
#include "app/refusal_codes.hpp"
#include "app/trace_log.hpp"
#include "records/unicode_space.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

constexpr std::string_view kTimeoutReason = "MODEL_REQUEST_TIMEOUT";

// The size must equal the number of rows: a spare row would be a pair of empty strings, which
// would match an outcome with an empty reason. Codes not listed, such as PROSE_NOT_A_TOOL, get the
// caller's fallback text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kReasonKeys{{
    {"EMPTY_MODEL_RESPONSE", "model.agent_empty"},
    {"MODEL_REQUEST_TIMEOUT", "model.agent_timeout"},
    {"TOOL_ARGUMENTS_INVALID", "model.agent_arguments_invalid"},
    {"MULTI_TOOL_FLOW_FAILED", "model.agent_multi_failed"},
    {"TOOL_CONTINUATION_FAILED", "model.agent_continuation_failed"},
    {"MODEL_RESPONSE_MALFORMED", "model.agent_malformed"},
    {"FORCED_TOOL_CHOICE_UNAVAILABLE", "model.agent_forced_failed"},
    {"CHAT_UNAVAILABLE", "model.agent_tools_required"},
    {"TOOLS_UNAVAILABLE", "model.agent_tools_required"},
}};

std::optional<std::string_view> reason_key(std::string_view reason) {
  for (const auto& [code, key] : kReasonKeys)
    if (code == reason) return key;
  return std::nullopt;
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// Why a proof does not let a model take the Discussion role.
std::string_view front_refusal_key(const CapabilityOutcome& o) {
  // A time-out on a tool turn leaves chat true, so only a chat turn that ran out of time gets the
  // time-out wording.
  return !o.chat && o.reason == kTimeoutReason ? "model.front_timeout" : "model.front_incompatible";
}

// The endpoint is part of the key, so callers pass the runtime and address the model is reached
// through; a proof found under another endpoint does not count.
std::optional<CapabilityOutcome> lookup(std::string_view runtime_id, std::string_view base_url,
                                        std::string_view model_id) {
  return find_cached_capability(model_capability_cache_path(), runtime_id,
                                capability_endpoint_fingerprint(runtime_id, base_url), model_id);
}

}  // namespace

CapabilityCheck capability_allowed(std::string_view model_id) {
  return {"allowed", "", "", std::string(model_id), true};
}

CapabilityCheck capability_unverified(std::string_view model_id) {
  return {"unverified", i18n_translate("model.unverified"), i18n_translate("model.settings_guidance"),
          std::string(model_id), false};
}

CapabilityCheck capability_incompatible(std::string_view model_id, std::string_view message_key) {
  return {"incompatible", i18n_translate(message_key), i18n_translate("model.settings_guidance"),
          std::string(model_id), false};
}

// No outcome means unverified, which differs from incompatible: the first says nothing was proved,
// the second that a probe found the model lacking.
CapabilityCheck check_role_capability(const std::optional<CapabilityOutcome>& outcome, RoleKind role,
                                      std::string_view model_id) {
  if (blank(model_id) || !outcome) return capability_unverified(model_id);
  const CapabilityOutcome& o = *outcome;
  switch (role) {
    case RoleKind::front:
      if (o.chat && o.usable_as_front) return capability_allowed(model_id);
      return capability_incompatible(model_id, front_refusal_key(o));
    case RoleKind::agent:
      // Each step is tested beside the summary flag, so a stored outcome whose flags disagree is
      // refused.
      if (o.chat && o.tools && o.forced_tool_choice && o.tool_continuation && o.multi_tool_flow &&
          o.usable_as_coding_agent)
        return capability_allowed(model_id);
      return capability_incompatible(model_id, reason_key(o.reason).value_or("model.agent_tools_required"));
    case RoleKind::vision:
      return o.vision ? capability_allowed(model_id) : capability_incompatible(model_id, "model.vision_unsupported");
  }
  // Reached only by a value outside the enumerators; it is then treated as unproved.
  return capability_unverified(model_id);
}

std::string capability_failure_message(RoleKind role, const CapabilityCheck& check) {
  std::string first;
  // Only an incompatible check brings its own specific message; the others get a sentence chosen
  // by role, and the guidance follows on the next line.
  if (check.state == "incompatible" && !check.message.empty()) first = check.message;
  else if (role == RoleKind::front) first = i18n_translate("role.front_unavailable");
  else if (role == RoleKind::agent)
    first = i18n_translate(check.state == "unverified" ? "role.agent_unverified" : "role.agent_tools");
  else first = i18n_translate(check.state == "unverified" ? "model.unverified" : "model.vision_unsupported");
  return first + "\n" + check.guidance;
}

std::string capability_reprobe_message(std::string_view probe_failure) {
  std::string text = i18n_translate("model.reprobe_unavailable") + "\n" + i18n_translate("model.settings_guidance");
  const std::string_view failure = trim_white_space(probe_failure);
  // The cut to 240 characters keeps a long server output from filling the message; a blank failure
  // adds no line.
  if (!failure.empty()) text += "\n" + truncate_chars(failure, 240);
  return text;
}

namespace {

// The binding supplies the runtime and the address, while the model id is read from the store.
// `model` is a view into `store`, not a copy.
std::optional<CapabilityOutcome> front_proof(const RuntimeStore& store) {
  const std::string_view model = trim_white_space(store.front_role.model_id);
  if (model.empty()) return std::nullopt;
  const RuntimeStore view = RuntimeStore::binding_for_role(store, "front");
  return lookup(view.runtime_id, view.base_url, model);
}

}  // namespace

bool check_front_model_capability(const RuntimeStore& store) {
  const auto outcome = front_proof(store);
  return outcome && outcome->chat && outcome->usable_as_front;
}

bool agent_model_certified(const RuntimeStore& store) {
  const RuntimeStore view = RuntimeStore::binding_for_role(store, "agent");
  // This view points into the local binding, which must stay alive until the lookup and the check
  // are done.
  const std::string_view model = trim_white_space(view.coding_model);
  if (model.empty()) return false;
  return check_role_capability(lookup(view.runtime_id, view.base_url, model), RoleKind::agent, model).allowed;
}

bool front_model_takes_the_turn(const RuntimeStore& store) {
  const auto outcome = front_proof(store);
  // More lenient than check_front_model_capability: a proof with chat false and a time-out reason
  // is refused there but accepted here, since a slow model has not been shown unfit.
  return outcome && ((outcome->chat && outcome->usable_as_front) || outcome->reason == kTimeoutReason);
}

Result<void> check_fast_model_capability(const RuntimeStore& store, const RoleBinding& fast) {
  if (blank(fast.model_id) || blank(fast.runtime_id)) return fail(i18n_translate("fast.unavailable"));
  const auto outcome = lookup(fast.runtime_id, store.base_url, trim_white_space(fast.model_id));
  // A missing proof is told apart from a failed one, so a model never probed is not reported as
  // unavailable.
  if (!outcome) return fail(i18n_translate("model.unverified"));
  if (outcome->chat && outcome->usable_as_front) return {};
  return fail(i18n_translate("fast.unavailable"));
}

RoleCapabilityState unavailable_role_state(std::string_view role, std::string_view model_id) {
  RoleCapabilityState s;
  s.role = std::string(role);
  s.model_id = std::string(model_id);
  s.state = "unavailable";
  return s;
}

// Starts from "ready" and lowers it. State and detail are set separately: a front model that chats
// but failed the multi-tool flow stays "ready" and still carries the "model.agent_multi_failed"
// text.
RoleCapabilityState role_state_from_capability(std::string_view role, std::string_view model_id,
                                               const CapabilityOutcome& o) {
  RoleCapabilityState s{std::string(role), std::string(model_id), "ready", o.chat, o.tools, o.forced_tool_choice,
                        o.usable_as_front, o.usable_as_coding_agent, o.vision, o.tool_continuation,
                        o.multi_tool_flow, o.reason, ""};
  // No chat outweighs the role's own test. The agent test applies to the name "coding" alone.
  if (!o.chat) s.state = "unavailable";
  else if ((role == "vision" && !o.vision) || (role == "coding" && !o.usable_as_coding_agent)) s.state = "incompatible";
  if (role == "vision" && !o.vision) s.detail = i18n_translate("model.vision_unsupported");
  // A Discussion or Rapide model that did not chat is told in its own
  // role's words, not in the agent check's.
  else if ((role == "front" || role == "fast") && !o.chat) s.detail = i18n_translate(front_refusal_key(o));
  else if (o.usable_as_coding_agent) s.detail.clear();
  else if (auto key = reason_key(o.reason)) s.detail = i18n_translate(*key);
  else if (o.chat) s.detail = i18n_translate("model.agent_tools_required");
  return s;
}

RoleCapabilityState capability_role_state(const RuntimeStore& view, std::string_view role, std::string_view model_id) {
  if (blank(model_id)) return unavailable_role_state(role, model_id);
  // A local model's file deleted since it was chosen: the role says so in
  // the words a start of that model gets, whatever proof its path still has.
  if (trim_white_space(view.runtime_id) == kLocalRuntimeId && trim_white_space(model_id).starts_with("/")) {
    std::error_code ec;
    // The error_code overload does not throw, and a path that cannot be examined counts as
    // missing, like a directory.
    if (!std::filesystem::is_regular_file(std::string(trim_white_space(model_id)), ec)) {
      RoleCapabilityState s = unavailable_role_state(role, model_id);
      s.detail = i18n_translate("local.model_missing");
      s.detail_code = std::string(refusal::kModelMissing);
      return s;
    }
  }
  const auto outcome = lookup(view.runtime_id, view.base_url, model_id);
  if (!outcome) {
    RoleCapabilityState s = unavailable_role_state(role, model_id);
    // Same empty flags as an unavailable role, but the state word tells that a probe may still
    // settle it.
    s.state = "unprobed";
    return s;
  }
  return role_state_from_capability(role, model_id, *outcome);
}

// A blank id is returned as it is for front and agent, but is an error for vision and fast, so
// callers must still test the first two for blank.
Result<std::string> role_model_id(const RuntimeStore& store, std::string_view role) {
  if (role == "front") return store.front_role.model_id;
  if (role == "agent" || role == "coding") return store.agent_role.model_id;
  if (role == "vision") {
    if (blank(store.vision_role.model_id)) return fail(i18n_translate("role.vision_missing"));
    return store.vision_role.model_id;
  }
  if (role == "fast") {
    if (blank(store.fast_role.model_id)) return fail(i18n_translate("fast.unavailable"));
    return store.fast_role.model_id;
  }
  return fail(i18n_translate("runtime.unavailable"));
}

}  // namespace mvd
