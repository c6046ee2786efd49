// The pieces of a task evaluation's result that do not depend on a run: the
// two complete answers of an evaluation that stops before any model work (a
// decision is required, or a component is unavailable), the state and gate
// texts after the tool loop (`evaluation_verification`), the guardrail
// summary (`component_outcome_status`) and the preferred front and coding
// models filled from the runtime selection (`front_and_agent_bindings`).
// The profile's preferences come from `components::active_profile_preferences`.
// Nothing here fails or keeps state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/front/task_requests.hpp"
#include "agent/loop/evaluation_result.hpp"
#include "components/agent_providers.hpp"
#include "components/builtin_model_manifests.hpp"
#include "components/guardrail_resolution.hpp"
#include "components/profile_preferences.hpp"

namespace mvd {

// One component an evaluation uses (model, agent, guardrail or runtime).
using ComponentRef = AvailableComponent;

// The evaluation's interaction mode: the six-word mode of the agent
// contract; the mode words a request may carry are the other five.
using EvaluationMode = components::TaskMode;

// The request's trimmed task id when not blank, else "task-" + the trimmed
// request id.
std::string effective_task_id(const RuntimeEvaluationRequest& request);
// "fast", "balanced", "thorough" or "max" of the request's work effort.
std::string applied_effort_name(std::string_view work_effort);

// Early answers. Both echo the request id as sent and set every key.
RuntimeEvaluationResult decision_required_outcome(const RuntimeEvaluationRequest& request, EvaluationMode mode,
                                                  std::string message);
RuntimeEvaluationResult unavailable_outcome(const RuntimeEvaluationRequest& request, EvaluationMode mode,
                                            std::string message);

struct VerificationFields {
  std::string state;
  std::string reason;
  std::string gate_state;
  std::string gate_reason;
  std::string task_operation_state;
  friend bool operator==(const VerificationFields&, const VerificationFields&) = default;
};
// The state and gate texts given the agent contract's (state, reason, gate
// state, gate reason) and the run's stop word, tool activity and candidate
// state: unchanged unless the native capability block holds and a run
// took place, then READY or BLOCKED by the stop word.
VerificationFields evaluation_verification(std::string_view state, std::string_view reason,
                                           std::string_view gate_state, std::string_view gate_reason,
                                           std::string_view stopped, std::string_view tool_activity,
                                           std::string_view candidate_state);

// The page's summary of a guardrail decision.
GuardrailSummary component_outcome_status(const components::GuardrailOutcome& decision);

// When `field`, trimmed, is empty and the trimmed fallback is not, the field
// becomes the trimmed fallback and a model reference to it is appended.
void fill_blank_preference(std::string& field, std::string_view fallback, std::vector<ComponentRef>& components);
// The preferred coding model from the agent role's binding, then the front
// model from the front role's; an unreadable runtime selection changes
// nothing.
void front_and_agent_bindings(components::ProfilePreferences& preferences, std::vector<ComponentRef>& components);
// The same on a selection already loaded (none: it could not be read).
void front_and_agent_bindings(components::ProfilePreferences& preferences, std::vector<ComponentRef>& components,
                              const RuntimeStore* selection);

}  // namespace mvd
