/*
 * Builds a task contract by joining three sources: the request gives the id, mode and workspace,
 * the draft gives the objective and lists, and the profile gives the agent and guardrail. The
 * adapter status is worked out first because the blockers are derived from it. The only state is
 * the id counter, shared by all threads of the process.
 */
#include "agent/front/task_contract.hpp"

#include <atomic>

#include "agent/front/front_records.hpp"
#include "agent/front/task_helpers.hpp"
#include "components/guardrail_profile.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::string_view kForgeCodeAdapterMessage =
    "Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3.";
constexpr std::string_view kPlanBlocker = "Plan est non-mutant par conception.";
constexpr std::string_view kAskBlocker = "Ask est strictement en lecture seule.";
constexpr std::string_view kAgentBlockerTail = " n'est pas encore connecté à l'orchestrateur.";
constexpr std::string_view kGuardrailBlockerTail = " n'est pas encore connecté au moteur d'exécution/validation.";

std::atomic<std::uint64_t> g_task_id_counter{1};

}  // namespace

AgentAdapterStatus agent_adapter_status(const profile::AgentProfile& agent) {
  AgentAdapterStatus s;
  s.provider = agent.provider;
  s.name = agent.name;
  // Set for whichever adapter is named; only the message below differs. The blockers therefore
  // hold at least the adapter's reason in agent, debug and multitask modes.
  s.connected = false;
  if (platform::ascii_iequal(agent.provider, "forgecode") || platform::ascii_iequal(agent.name, "forgecode"))
    s.message = std::string(kForgeCodeAdapterMessage);
  else
    s.message = "Adapter " + agent.provider + " configuré par profil, mais pas encore implémenté/connecté.";
  return s;
}

std::string contract_task_id_at(std::uint64_t unix_ms) {
  // fetch_add returns the value before the increment, so a first call with 5 gives "task_5_1". The
  // counter keeps ids apart within one millisecond or after the clock steps back; relaxed order is
  // enough because no other data depends on it.
  const std::uint64_t n = g_task_id_counter.fetch_add(1, std::memory_order_relaxed);
  return "task_" + std::to_string(unix_ms) + "_" + std::to_string(n);
}

std::string new_contract_task_id() { return contract_task_id_at(unix_time_ms()); }

std::vector<std::string> task_contract_blockers(InteractionMode mode, const AgentAdapterStatus& adapter,
                                                const profile::GuardrailProfile& guardrail) {
  // Plan and ask return their single reason at once, without looking at the adapter or the
  // guardrail.
  if (mode == InteractionMode::plan) return {std::string(kPlanBlocker)};
  if (mode == InteractionMode::ask) return {std::string(kAskBlocker)};
  std::vector<std::string> out;
  if (!adapter.connected) out.push_back(adapter.name + std::string(kAgentBlockerTail));
  // The comparison is exact, so any spelling other than "off" has the guardrail described and, if
  // it is not operational, reported after the adapter.
  if (guardrail.mode != "off") {
    const auto described = components::describe_guardrail_profile(guardrail);
    if (!described.operational) out.push_back(described.label + std::string(kGuardrailBlockerTail));
  }
  return out;
}

TaskContract build_task_contract(const FrontTurnRequest& request, const FrontTaskDraft& draft,
                                 const profile::MvdProfile& profile) {
  const AgentAdapterStatus adapter = agent_adapter_status(profile.agent);
  const auto guardrail = components::describe_guardrail_profile(profile.guardrail);

  TaskContract c;
  const std::string_view given_id = trim_unicode_space(request.task_id);
  // A blank id counts as absent and takes a counter value; a given one such as " t1 " is used as
  // "t1" and leaves the counter alone.
  c.task_id = given_id.empty() ? new_contract_task_id() : std::string(given_id);
  c.interaction_mode = std::string(interaction_mode_label(request.mode));
  c.task_type = draft.task_type;
  c.workspace = request.workspace;
  if (!request.messages.empty()) c.original_request = request.messages.back().content;
  c.objective = draft.objective;
  c.preserve = clean_contract_items(draft.preserve);
  c.scope_hints = clean_contract_items(draft.scope_hints);
  c.validation = clean_contract_items(draft.validation_intent);
  c.subtasks = clean_contract_items(draft.subtasks);
  c.coding_model = request.coding_model;
  c.profile_id = profile.id;
  c.agent = profile.agent.name;
  c.guardrail_mode = profile.guardrail.mode;
  c.guardrail = guardrail.label;
  c.fail_closed = guardrail.fail_closed;
  // Set independently of the blockers, so an empty list would not turn execution on.
  c.execution_enabled = false;
  c.blockers = task_contract_blockers(request.mode, adapter, profile.guardrail);
  return c;
}

}  // namespace mvd
