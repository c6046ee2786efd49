#include "agent/loop/evaluation_outcomes.hpp"

#include <utility>
#include <variant>

#include "components/agent_contract.hpp"
#include "platform/ascii_text.hpp"
#include "records/reasoning_settings.hpp"
#include "records/unicode_space.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

RuntimeEvaluationResult early_outcome(const RuntimeEvaluationRequest& request, EvaluationMode mode,
                                      std::string_view word, std::string message, std::string gate_reason) {
  RuntimeEvaluationResult r;
  r.request_id = request.request_id;
  r.task_id = effective_task_id(request);
  r.state = std::string(word);
  r.mode = components::task_mode_upper_name(mode);
  r.verification = std::string(word);
  r.reason = std::move(message);
  r.gate_state = std::string(word);
  r.gate_reason = std::move(gate_reason);
  r.task_operation_state = std::string(word);
  r.mutation_authority = components::is_mutating_mode(mode) ? "required" : "none";
  r.tool_activity = "NONE";
  r.cancellation = "none";
  r.candidate_state = "NONE";
  r.autonomy = "always_ask";
  r.agent_context = unmeasured_agent_context_usage();
  r.stopped = "not-started";
  r.applied_effort = applied_effort_name(request.work_effort);
  return r;
}

VerificationFields ready(std::string reason) { return {"READY", std::move(reason), "READY", "", "READY"}; }
VerificationFields blocked(std::string reason) { return {"BLOCKED", reason, "BLOCKED", reason, "BLOCKED"}; }

}  // namespace

std::string effective_task_id(const RuntimeEvaluationRequest& request) {
  if (request.task_id) {
    const std::string_view trimmed = trim_unicode_space(*request.task_id);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "task-" + std::string(trim_unicode_space(request.request_id));
}

std::string applied_effort_name(std::string_view work_effort) {
  switch (parse_work_effort(work_effort)) {
    case EffortLevel::fast: return "fast";
    case EffortLevel::thorough: return "thorough";
    case EffortLevel::max: return "max";
    case EffortLevel::balanced: break;
  }
  return "balanced";
}

RuntimeEvaluationResult decision_required_outcome(const RuntimeEvaluationRequest& request, EvaluationMode mode,
                                                  std::string message) {
  return early_outcome(request, mode, "DECISION_REQUIRED", std::move(message), "DecisionRequired");
}

RuntimeEvaluationResult unavailable_outcome(const RuntimeEvaluationRequest& request, EvaluationMode mode,
                                            std::string message) {
  std::string gate_reason = message;
  return early_outcome(request, mode, "UNAVAILABLE", std::move(message), std::move(gate_reason));
}

VerificationFields evaluation_verification(std::string_view state, std::string_view reason,
                                           std::string_view gate_state, std::string_view gate_reason,
                                           std::string_view stopped, std::string_view tool_activity,
                                           std::string_view candidate_state) {
  const VerificationFields unchanged{std::string(state), std::string(reason), std::string(gate_state),
                                     std::string(gate_reason), std::string(state)};
  const bool block = reason == "CapabilityUnavailable" &&
                     (platform::ascii_iequal(state, "blocked") || platform::ascii_iequal(gate_state, "blocked") ||
                      gate_reason == "CapabilityUnavailable");
  if (!block) return unchanged;
  // A native run that never started leaves the contract's answer standing.
  if (stopped == "not-started" && !platform::ascii_iequal(tool_activity, "called") &&
      platform::ascii_iequal(candidate_state, "none"))
    return unchanged;
  const bool candidate = candidate_state == "APPLIED" || candidate_state == "CANDIDATE_VALID";
  if (stopped == "partial") return candidate ? ready("partial") : blocked("partial");
  if (stopped == "cancelled") return blocked("cancelled");
  if (stopped == "candidate" || stopped == "completed") return ready(std::string(stopped));
  if (stopped == "model-error" || stopped == "model_preflight" || stopped == "context_unmeasured")
    return blocked(std::string(stopped));
  if (candidate) return ready("candidate");
  if (stopped == "unverified") return blocked("Le contenu demandé n'a pas été vérifié.");
  return blocked(std::string(stopped));
}

GuardrailSummary component_outcome_status(const components::GuardrailOutcome& decision) {
  using namespace components;
  GuardrailSummary s;
  if (const auto* d = std::get_if<DecidedGuardrail>(&decision)) {
    s.mode = d->mode;
    s.state = std::string(verdict_name(d->verdict));
    s.verdict = s.state;
    s.reason = d->failure ? std::string(failure_text(*d->failure)) : s.state;
    s.provider_id = d->provider_id;
    s.authoritative = d->authoritative;
    s.provider_invoked = d->operation_attempted;
    return s;
  }
  const auto& b = std::get<BlockedGuardrail>(decision);
  s.state = b.failure == GuardrailFailureCode::NotImplemented ? "NOT_IMPLEMENTED" : "BLOCKED";
  s.verdict = std::string(verdict_name(b.verdict));
  s.reason = b.message;
  return s;
}

void fill_blank_preference(std::string& field, std::string_view fallback, std::vector<ComponentRef>& components) {
  const std::string_view value = trim_unicode_space(fallback);
  if (!trim_unicode_space(field).empty() || value.empty()) return;
  field = std::string(value);
  components.push_back({ComponentType::Model, field});
}

void front_and_agent_bindings(components::ProfilePreferences& preferences, std::vector<ComponentRef>& components) {
  auto store = RuntimeStore::load(runtime_selection_path());
  front_and_agent_bindings(preferences, components, store ? &*store : nullptr);
}

void front_and_agent_bindings(components::ProfilePreferences& preferences, std::vector<ComponentRef>& components,
                              const RuntimeStore* selection) {
  if (!selection) return;
  fill_blank_preference(preferences.coding_model, RuntimeStore::binding_for_role(*selection, "agent").coding_model,
                        components);
  fill_blank_preference(preferences.front_model, RuntimeStore::binding_for_role(*selection, "front").front_model,
                        components);
}

}  // namespace mvd
