/*
 * Runs one turn of the conversation: it picks the role and model that answer, finds the context
 * window, builds the prompt, asks the model and reads the reply into a route, a text and task
 * drafts. A turn with attachments goes to the vision stage instead. The order of steps is fixed by
 * what each needs: the window depends on the role and its runtime, and the prompt and output cap
 * depend on the window. The runtime selection is loaded once, so that the whole turn works from
 * the same settings.
 */
#include "orchestrator/front_ai.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>

#include <re2/re2.h>

#include "app/message_catalog.hpp"
#include "app/refusal_codes.hpp"
#include "models/capability/capability_commands.hpp"
#include "models/capability/role_readiness.hpp"
#include "orchestrator/front_neighbours.hpp"
#include "records/unicode_space.hpp"
#include "runtime/clients/model_window.hpp"
#include "runtime/clients/role_chat.hpp"
#include "runtime/runtime_chat_request.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/start_operations.hpp"

namespace mvd {

namespace {

constexpr std::string_view kNoAgentModel = "Aucun modèle Agent sélectionné.";
constexpr std::string_view kOutputLimit =
    "Le modèle a atteint sa limite de sortie avant de terminer sa réponse. Essaie une demande plus courte ou réduis "
    "le raisonnement dans les options.";

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The search resumes after the inserted text, so a replacement that contains the searched words is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The error code overload keeps a file system error from throwing; such a path simply counts as no
// file.
bool is_existing_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The context planned for the model: its single planned instance's, else
// its saved multi-GPU placement's.
Result<ModelWindow> planned_window(const std::string& model) {
  // A planned 511 or 0 falls through to the multi-GPU placement, and 512 is accepted, the same
  // floor as in the next test.
  if (const std::uint32_t planned = front::instance_context(model); planned > 511)
    return ModelWindow{planned, WindowSource::configured};
  if (auto placed = front::multi_gpu_placement_context(model); placed && *placed >= 512)
    return ModelWindow{*placed, WindowSource::configured};
  // The code matters as much as the text: turn_window compares it to decide whether a planned
  // window may stand in.
  return Error(i18n_translate("context.window_unmeasured"), std::string(refusal::kWindowUnknown));
}

// The window of the agent's turn on the managed runtime, starting its
// local server when nothing is known yet and the model is a file.
Result<ModelWindow> local_agent_window(const std::string& model) {
  // A model that is not a file on disk is never started here and goes on to the planned window if
  // no context is known.
  if (!front::active_context(model) && is_existing_file(model)) {
    TRY(ensure_local_model_serving(model, "agent", false));
    (void)served_context_size(model);
  }
  // Read again because the start above may have made a context known. One below 512 counts as none
  // and gives way to the planned window.
  if (auto active = front::active_context(model); active && *active >= 512)
    return ModelWindow{*active, WindowSource::announced};
  return planned_window(model);
}

// The window of the turn. The agent's: on the managed runtime as above,
// elsewhere the one the runtime serves the model with. The others': on
// Ollama the one the program sends; elsewhere the request's, the prompt
// taking the size the model is known to run with when there is one.
Result<ModelWindow> turn_window(const RuntimeStore& answering, const FrontModelTurnInput& input,
                                const std::string& model) {
  const bool agent = input.mode == InteractionMode::agent;
  if (agent && answering.runtime_id == kLocalRuntimeId) return local_agent_window(model);
  if (agent || answering.runtime_id == kOllamaRuntimeId) {
    auto window = role_model_window(answering, model, input.control.get());
    // Only an unknown window falls back to the plan, and only for the agent; another failure is
    // returned as it is.
    if (agent && !window.ok() && window.error().code == refusal::kWindowUnknown) return planned_window(model);
    return window;
  }
  // The known size changes only the source name here; the token figure is the request's limit
  // either way.
  const auto known = front::active_context(trimmed(model));
  return ModelWindow{input.context_limit, known ? WindowSource::announced : WindowSource::configured};
}

// A model server's refusal of a prompt longer than its window, in the words
// of llama-server and of OpenAI-compatible endpoints: coded as the program's
// own refusal for size, so that the page compacts and asks again.
Result<json::Value> coded_overflow(Result<json::Value> answer) {
  // Static, so the pattern is compiled on the first call only. It matches "exceeds the available
  // context size" in any letter case.
  static const RE2 kOverflow(
      R"((?i)exceeds? (the )?(available )?context (size|length|window)|maximum context length|context_length_exceeded)");
  // An error that already has a code keeps it, and one that does not match passes unchanged; a
  // match gains the code and keeps its text.
  if (answer.ok() || !answer.error().code.empty() || !RE2::PartialMatch(answer.message(), kOverflow)) return answer;
  return Error(answer.message(), std::string(refusal::kContextTooLarge));
}

Result<void> check_not_cancelled(const TaskControlPtr& control) {
  if (control && control->cancelled()) return Error(std::string(kCancelledText));
  return {};
}

json::Value app_state_for(const json::Value& app_context, FrontTurnRole role) {
  // Anything but an object is replaced by an empty one, since the key below needs an object. The
  // work is done on a copy, so the caller's context stays as it was.
  json::Value state = app_context.is_object() ? app_context : json::Value(json::Object{});
  state.as_object().set("mvd_conversation_role", json::Value(role == FrontTurnRole::agent ? "agent" : "front"));
  return state;
}

}  // namespace

// Front answers only with both a model and its certification. An uncertified Front gives way to
// the agent, and without an agent model the error says whether Front was uncertified or nothing is
// configured.
Result<FrontTurnRole> choose_front_turn_role(std::string_view front_model, std::string_view agent_model,
                                             bool front_certified) {
  const bool has_front = !trim_white_space(front_model).empty();
  if (has_front && front_certified) return FrontTurnRole::front;
  if (!trim_white_space(agent_model).empty()) return FrontTurnRole::agent;
  if (has_front) return Error(i18n_translate("role.front_uncertified"));
  return Error(i18n_translate("runtime.configuration_required"));
}

// With a window of 4096 and a prompt of 3000, the reserve is 3064 and 1032 tokens remain, under
// either cap. With 32768 and the same prompt, 29704 remain and the cap decides. A window no larger
// than the reserve, zero included, yields the full cap.
std::uint32_t front_max_output_tokens(EffortLevel effort, std::uint32_t window, std::uint32_t prompt_estimate) {
  const std::uint32_t cap = effort == EffortLevel::fast ? 2048 : 8192;
  // The 64 extra tokens are added with saturation; a wrapped sum would look like a tiny prompt and
  // grant far too much output.
  const std::uint32_t reserve =
      prompt_estimate > std::numeric_limits<std::uint32_t>::max() - 64 ? std::numeric_limits<std::uint32_t>::max()
                                                                        : prompt_estimate + 64;
  if (window > reserve) return std::min(window - reserve, cap);
  return cap;
}

Result<FrontModelOutput> read_front_answer(const json::Value& answer, bool agent, InteractionMode mode) {
  const std::string_view empty = agent ? "Réponse Agent vide." : "Réponse Front AI vide.";
  const std::string_view unusable = agent ? "Réponse Agent inutilisable." : "Réponse Front AI inutilisable.";
  const json::Value* message = answer.get("message");
  if (!message) return Error(std::string(empty));
  const json::Value* content = message->get("content");
  const json::Value* calls = message->get("tool_calls");
  // The OpenAI-compatible clients write an absent content as "".
  const bool no_content = !content || (content->is_string() && trim_white_space(content->as_string()).empty());
  // Tool calls without text are refused before the length test, so they are reported as unusable
  // even when the output was also cut short. A null tool_calls counts as absent.
  if (no_content && calls && !calls->is_null()) return Error(std::string(unusable));
  // Tested before parsing, so that a reply cut in the middle of its JSON is reported as the output
  // limit and not as a parse error.
  if (const json::Value* reason = answer.get("finish_reason"); reason && reason->is_string() && reason->as_string() == "length")
    return Error(std::string(kOutputLimit));
  if (!content || !content->is_string()) return Error(std::string(empty));
  auto parsed = FrontModelOutput::parse_reply(content->as_string());
  if (!parsed.ok()) {
    std::string text = parsed.message();
    // The parser words its errors for Front AI; the agent's turn shows the same errors under its
    // own name.
    return Error(agent ? replace_all(std::move(text), "Front AI", "Agent") : std::move(text));
  }
  return normalize_front_output(std::move(parsed).value(), mode);
}

std::string vision_answer_prompt(std::string_view analysis, std::string_view question) {
  std::string out = "Analyse Vision (tu ne vois pas l'image toi-même):\n";
  out += trim_white_space(analysis);
  out += "\n\nQuestion de l'utilisateur:\n";
  out += trim_white_space(question);
  return out;
}

Result<FrontModelTurnOutput> run_front_model_turn(const FrontModelTurnInput& input) {
  if (!input.attachment_paths.empty()) return run_front_vision_stage(input);
  const RuntimeStore store = TRY(RuntimeStore::load(runtime_selection_path()));

  FrontTurnRole role = FrontTurnRole::agent;
  std::string model;
  if (input.mode == InteractionMode::agent) {
    model = trimmed(store.agent_role.model_id);
    // Agent mode has no fallback to Front: without a saved agent model the turn ends here.
    if (model.empty()) return Error(std::string(kNoAgentModel));
  } else {
    role = TRY(choose_front_turn_role(store.front_role.model_id, store.agent_role.model_id,
                                      front_model_takes_the_turn(store)));
    // The agent's model comes from the saved role, Front's from the request. Despite its name,
    // fast_unavailable_message yields the model to use, or a failure.
    if (role == FrontTurnRole::agent)
      model = store.agent_role.model_id;
    else
      model = TRY(fast_unavailable_message(input.fast, "front", trimmed(input.front_model), store.fast_role));
  }
  // The fast option counts only when Front answers; a turn handed to the agent ignores it.
  const bool fast_front = role == FrontTurnRole::front && input.fast;

  if (fast_front) {
    auto ready = check_fast_model_capability(store, store.fast_role);
    if (!ready.ok()) {
      const std::string& text = ready.message();
      // The choice rests on the message text: the unverified notice and texts containing "Tester"
      // are shown as they are, the others become the general one. Rewording those messages changes
      // what passes.
      if (text == i18n_translate("model.unverified") || text.find("Tester") != std::string::npos) return Error(text);
      return Error(i18n_translate("fast.unavailable"));
    }
  } else {
    TRY(ensure_model_capability(role == FrontTurnRole::front ? RoleKind::front : RoleKind::agent, trimmed(model)));
  }

  const std::string_view answering_role = role == FrontTurnRole::agent ? "agent" : "front";
  RuntimeStore answering = RuntimeStore::binding_for_role(store, answering_role);
  // The fast model takes the Front slot of this turn's binding, so later steps that read Front's
  // settings find the fast runtime and model. The loaded store is left unchanged.
  if (fast_front) {
    answering.runtime_id = store.fast_role.runtime_id;
    answering.front_model = store.fast_role.model_id;
    answering.front_role = store.fast_role;
  }
  const ModelWindow turn = TRY(turn_window(answering, input, model));
  const std::uint32_t window = turn.tokens;
  // Finding the window can start a local server, which takes time, so a cancel may have come
  // meanwhile.
  TRY(check_not_cancelled(input.control));

  const json::Value app_state = app_state_for(input.app_context, role);
  const std::string prompt_model = trimmed(model);
  front::PromptInput prompt_input;
  // The input holds pointers to this local and to the request's messages; both must stay alive
  // until the prompt is built. The same state is used again for the context usage.
  prompt_input.app_state = &app_state;
  prompt_input.model = prompt_model;
  prompt_input.window = window;
  prompt_input.mode = input.mode;
  prompt_input.messages = &input.messages;
  if (input.workspace) prompt_input.workspace = *input.workspace;
  prompt_input.coding_model = input.agent_model;
  prompt_input.front_effort = input.front_effort;
  prompt_input.agent_name = input.agent_name;
  prompt_input.guardrail_provider = input.guardrail_provider;
  prompt_input.compacted_context = input.compacted_context;
  prompt_input.pinned_context = input.pinned_context;
  front::Prompt prompt = TRY(front::build_prompt(prompt_input));

  RuntimeChatRequest request;
  request.model = prompt_model;
  // Only the messages are moved out; the prompt's window, estimate and system text are still read
  // further down.
  request.messages = std::move(prompt.messages);
  request.keep_alive = input.keep_alive;
  request.temperature = 0.1F;
  request.effort = parse_work_effort(input.work_effort);
  request.reasoning = parse_native_reasoning(input.native_reasoning);
  // Output cap and num_ctx both use the window the prompt was built for, so prompt and reply are
  // measured against the same size.
  request.max_output_tokens = front_max_output_tokens(request.effort, prompt.window, prompt.estimated_tokens);
  request.num_ctx = prompt.window;
  // The front answer's output class: its own caps (2048 fast, 8192 else)
  // are those of the agent column, not the short chat one.
  request.kind = ChatKind::agent;

  // The fast turn passes its edited binding explicitly. The other call takes only a role name, so
  // the fast settings would not reach it.
  const json::Value answer =
      TRY(coded_overflow(fast_front ? runtime_chat_dispatch(request, answering, "front", input.control)
                                    : runtime_chat_for_role(request, answering_role, input.control)));

  if (input.control) {
    // The cancel is checked before the pause, so a task already cancelled does not wait to be
    // resumed.
    TRY(check_not_cancelled(input.control));
    TRY(input.control->wait_while_paused(input.stop));
  }

  FrontModelOutput output = TRY(read_front_answer(answer, role == FrontTurnRole::agent, input.mode));
  FrontModelTurnOutput out;
  out.route = std::move(output.route);
  out.reply = std::move(output.reply);
  out.drafts = std::move(output.task_drafts);
  out.routing_explicit = output.routing_explicit;
  out.context_usage = front::context_usage(answer, prompt.window, prompt.system_prompt, app_state, input.messages, 0,
                                           input.compacted_context, input.pinned_context);
  // Set apart from the usage figures because only the window lookup knows whether the size was
  // announced or configured.
  out.context_usage.window_source = std::string(window_source_name(turn.source));
  return out;
}

}  // namespace mvd
