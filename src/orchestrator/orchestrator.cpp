/*
 * Runs one chat turn from request to page reply, as a straight line of steps that stops at the
 * first failure. The request and the active profile are checked first, then the front model is
 * called, and its route and drafts become events, contracts and a status. No path here starts a
 * task: a TASK route ends locked in every mode, and blockers only change the wording. The command
 * binding gives each turn its own thread, because the model call blocks.
 */
#include "orchestrator/orchestrator.hpp"

#include <algorithm>
#include <memory>

#include "agent/changes/read_proof.hpp"
#include "agent/front/task_contract.hpp"
#include "agent/front/task_helpers.hpp"
#include "agent/tasks/task_registry.hpp"
#include "app/message_catalog.hpp"
#include "components/guardrail_profile.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "orchestrator/front_ai.hpp"
#include "platform/ascii_text.hpp"
#include "profiles/profile_store.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

namespace {

constexpr std::string_view kNoFrontModel = "Aucun modèle Front AI sélectionné.";
constexpr std::string_view kEmptyConversation = "Conversation vide.";
constexpr std::string_view kStructuredOutputRequired =
    "Le profil Front doit autoriser chat + structured_output pour l'orchestrateur v0.2.3.";

// Replaces the "{}" marks from left to right, one for each value. The search resumes after the
// inserted text, so a value that holds "{}" itself is left alone: "a {} b {}" with "x{}" and "y"
// gives "a x{} b y". Values beyond the last mark are dropped, and marks beyond the last value stay
// in the text.
std::string fill(std::string pattern, std::initializer_list<std::string_view> values) {
  std::size_t at = 0;
  for (std::string_view value : values) {
    at = pattern.find("{}", at);
    if (at == std::string::npos) break;
    pattern.replace(at, 2, value);
    at += value.size();
  }
  return pattern;
}

// The last user message (ASCII case blind) and the turns before the last
// message, for the workspace read check.
bool read_required_for(const FrontTurnRequest& request) {
  // Without a workspace the answer is no, and the conversation is not scanned.
  if (!request.workspace) return false;
  std::string last_user;
  // The scan runs from the newest message back and stops at the first match. A conversation with
  // no user message leaves the text empty, and the check still runs.
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it)
    if (platform::ascii_iequal(it->role, "user")) {
      last_user = it->content;
      break;
    }
  std::vector<AgentConversationTurn> turns;
  for (const PriorChatTurn& turn : prior_chat_turns(request.messages)) turns.push_back({turn.role, turn.content});
  const ReadRequirement verdict = read_requirement_for_request(*request.workspace, last_user, turns, {}, {});
  return verdict.kind != ReadRequirement::Kind::NotRequired;
}

}  // namespace

// The words are compared exactly, so an unknown or differently cased policy falls to the
// five-minute default.
std::string front_keep_alive(std::string_view resource_policy) {
  if (resource_policy == "min_memory") return "0";
  if (resource_policy == "keep_front") return "30m";
  return "5m";
}

Result<FrontTurnReply> front_turn(const FrontTurnRequest& request, std::stop_token stop) {
  // Agent mode may go without a front model, because the agent model can stand in for it. A name
  // made of white space counts as none.
  if (request.mode != InteractionMode::agent && trim_white_space(request.front_model).empty())
    return Error(std::string(kNoFrontModel));
  if (request.messages.empty()) return Error(std::string(kEmptyConversation));
  if (request.mode == InteractionMode::multitask) return Error(i18n_translate("mode.multitask.coming_hint"));
  // The profile below is a reference into this object, which therefore has to live until the end
  // of the function.
  const profile::ActiveProfile active = TRY(profile::profile_get_active());
  const profile::MvdProfile& profile = active.profile;
  if (!mode_allowed_by_profile(profile, request.mode))
    return Error(fill("Le mode {} est désactivé par le profil {}.", {interaction_mode_label(request.mode), profile.name}));
  if (!is_known_runtime_id(profile.front.provider))
    return Error(fill("Provider Front '{}' non pris en charge.", {profile.front.provider}));
  if (!profile.front.capabilities.chat || !profile.front.capabilities.structured_output)
    return Error(std::string(kStructuredOutputRequired));

  FrontModelTurnInput input;
  input.keep_alive = front_keep_alive(request.resource_policy);
  // The profile's maximum caps the requested size: 32,768 under a maximum of 8,192 gives 8,192,
  // while 4,096 stays 4,096.
  input.context_limit = std::min(request.num_ctx, profile.front.context.max);
  input.control = task_control_handle(trim_white_space(request.request_id));
  // The handle may be null, so it is tested first. A cancel that is already raised ends the turn
  // before any model call.
  if (input.control && input.control->cancelled()) return Error(std::string(kCancelledText));
  input.front_model = request.front_model;
  input.agent_model = request.coding_model;
  input.messages = request.messages;
  input.attachment_paths = request.attachment_paths;
  input.front_effort = request.front_effort;
  input.work_effort = request.work_effort;
  input.native_reasoning = request.native_reasoning;
  input.agent_name = profile.agent.name;
  input.guardrail_provider = profile.guardrail.provider;
  input.compacted_context = request.compacted_context;
  input.pinned_context = request.pinned_context;
  input.workspace = request.workspace;
  input.mode = request.mode;
  input.app_context = request.app_context;
  input.fast = request.rapide;
  input.stop = stop;
  FrontModelTurnOutput answer = TRY(run_front_model_turn(input));

  FrontTurnReply reply;
  reply.reply = std::move(answer.reply);
  reply.route = std::move(answer.route);
  reply.routing_explicit = answer.routing_explicit;
  reply.context_usage = std::move(answer.context_usage);
  // The route was moved out of the answer above, so it is read from the reply from here on.
  reply.events.push_back(orchestration_event(1, std::nullopt, "FRONT", "ANALYSE", "FRONT_ROUTED", "COMPLETED",
                                             "Route choisie: " + reply.route));
  // Contracts are built for every draft whatever the route, although only the TASK branch below
  // reports on them.
  for (const FrontTaskDraft& draft : answer.drafts) reply.contracts.push_back(build_task_contract(request, draft, profile));
  const AgentAdapterStatus adapter = agent_adapter_status(profile.agent);
  const auto guardrail = components::describe_guardrail_profile(profile.guardrail);

  reply.ui_status = "ANALYSE";
  reply.execution_locked = false;
  // A clarification shows as blocked but leaves the execution unlocked and adds no event after the
  // first.
  if (reply.route == "CLARIFICATION") {
    reply.ui_status = "BLOCKED";
  } else if (reply.route == "TASK") {
    // Events 2 and 3 carry the first contract's id, even when there are several contracts. A TASK
    // route without drafts gives events with no id.
    const std::optional<std::string> task_id =
        reply.contracts.empty() ? std::nullopt : std::optional<std::string>(reply.contracts.front().task_id);
    reply.events.push_back(orchestration_event(
        2, task_id, "ORCHESTRATOR", "ANALYSE", "TASK_DRAFTED", "COMPLETED",
        fill("{} contrat(s) preview préparé(s) avec le profil {}.", {std::to_string(reply.contracts.size()), profile.name})));
    // Plan mode keeps the "ANALYSE" status and gives a note instead of a blocked event; the lock
    // is still set below.
    if (request.mode == InteractionMode::plan) {
      reply.events.push_back(orchestration_event(3, task_id, "ORCHESTRATOR", "PLAN", "EXECUTION_DISABLED_BY_MODE",
                                                 "COMPLETED", "Mode Plan: aucune mutation n'est permise."));
      reply.execution_note = "Plan généré. Rien n'a été exécuté.";
    } else {
      // The blockers choose the wording, not the outcome. Two of them are joined as "A non
      // connecté · B non prêt"; with none, the general lock sentence stands. A guardrail whose
      // mode is "off" is not counted as a blocker.
      std::vector<std::string> blockers;
      if (!adapter.connected) blockers.push_back(adapter.name + " non connecté");
      if (profile.guardrail.mode != "off" && !guardrail.operational) blockers.push_back(guardrail.label + " non prêt");
      std::string lock = "Exécution volontairement verrouillée dans cette phase d'intégration.";
      if (!blockers.empty()) {
        std::string joined;
        for (const std::string& b : blockers) joined += (joined.empty() ? "" : " · ") + b;
        lock = "Exécution verrouillée: " + joined + ".";
      }
      reply.events.push_back(
          orchestration_event(3, task_id, "ORCHESTRATOR", "BLOCKED", "EXECUTION_BLOCKED", "BLOCKED", lock));
      reply.ui_status = "BLOCKED";
      reply.execution_note = "Task contract généré. " + lock + " " +
                             (profile.guardrail.mode == "off"
                                  ? "Le résultat serait UNVERIFIED avec garde-fou désactivé."
                                  : "Aucun ACCEPT ne peut être émis tant que la validation réelle n'est pas connectée.");
    }
    reply.execution_locked = true;
  }
  // This is worked out from the request alone, so the route has no influence on it.
  reply.read_required = read_required_for(request);
  return reply;
}

void bind_front_turn_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_deferred<Result<FrontTurnReply>>(
      "front_turn",
      [&run_time](ipc::Reply<Result<FrontTurnReply>> reply, FrontTurnRequest request) {
        // The handler returns while the turn is still running, so the thread shares ownership of
        // the request instead of referring to this frame.
        auto shared = std::make_shared<FrontTurnRequest>(std::move(request));
        const bool started = run_time.spawn_thread("mvd-front-turn", [reply, shared](std::stop_token stop) {
          reply(front_turn(*shared, stop));
        });
        // With no thread started, the reply has to be given here, or the page would go on waiting.
        if (!started) reply(Result<FrontTurnReply>(Error("La tâche n'a pas pu démarrer : arrêt en cours.")));
      },
      ipc::arg<FrontTurnRequest>("request"));
}

}  // namespace mvd
