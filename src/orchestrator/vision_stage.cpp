// The vision stage of a front turn: the vision model analyses the images on
// the last user message; the answering model then phrases the reply from
// that analysis, told that it cannot see the image. Failures after a good
// analysis fall back to the analysis itself, unless the turn is cancelled.
#include <algorithm>

#include "app/message_catalog.hpp"
#include "app/refusal_codes.hpp"
#include "models/capability/capability_commands.hpp"
#include "models/capability/role_readiness.hpp"
#include "orchestrator/front_ai.hpp"
#include "orchestrator/front_neighbours.hpp"
#include "records/unicode_space.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/residency.hpp"
#include "runtime/clients/role_chat.hpp"
#include "runtime/runtime_chat_request.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/start_operations.hpp"

namespace mvd {

namespace {

// Sent as the system message of the second call only. That call carries the analysis as plain text
// and no image, so the answering model has to be told where the description comes from.
constexpr std::string_view kAnswerSystem =
    "Tu réponds en français. L'analyse Vision est déjà faite. Tu ne vois pas l'image toi-même.";

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// A window of 0 means no size was given and yields the full 1024 tokens. Otherwise the output may
// not exceed the window: 512 gives 512, 8192 gives 1024.
std::uint32_t vision_output_cap(std::uint32_t window) { return window == 0 ? 1024 : std::min<std::uint32_t>(window, 1024); }

// Common base of both calls of the stage, the image analysis and the phrasing; the caller adds the
// messages. The output cap follows from the window passed in, so each call gets a cap that fits
// its own model.
RuntimeChatRequest vision_request(std::string model, std::uint32_t window, const FrontModelTurnInput& input) {
  RuntimeChatRequest request;
  request.model = std::move(model);
  request.keep_alive = input.keep_alive;
  request.temperature = 0.1F;
  request.effort = EffortLevel::balanced;
  request.num_ctx = window;
  request.max_output_tokens = vision_output_cap(window);
  return request;
}

// A missing message, content that is not a string and blank text all come back as an empty string,
// so callers need to test only for empty.
std::string content_of(const json::Value& answer) {
  const json::Value* message = answer.get("message");
  const json::Value* content = message ? message->get("content") : nullptr;
  return content && content->is_string() ? trimmed(content->as_string()) : std::string();
}

}  // namespace

Result<FrontModelTurnOutput> run_front_vision_stage(const FrontModelTurnInput& input) {
  const RuntimeStore store = TRY(RuntimeStore::load(runtime_selection_path()));
  const std::string vision = trimmed(store.vision_role.model_id);
  if (trim_white_space(store.vision_role.runtime_id).empty() || vision.empty())
    return Error(i18n_translate("role.vision_missing") + "\n" + i18n_translate("role.vision_guidance"));

  // Snapshot from before the vision call, which may change what is loaded. The restore step
  // further down relies on this older state.
  const std::vector<std::string> running = running_instance_models();
  const bool vision_running =
      std::any_of(running.begin(), running.end(), [&](const std::string& m) { return trimmed(m) == vision; });
  const bool others_running =
      std::any_of(running.begin(), running.end(), [&](const std::string& m) { return trimmed(m) != vision; });
  const std::string residency = trimmed(residency_get().mode);
  // In manual mode the stage does not push out a loaded model by itself. It goes on when the
  // vision model is already running or when nothing runs at all.
  if (residency == "manual" && !vision_running && others_running)
    return Error(residency_manual_role_message("vision"), std::string(refusal::kResidencyManual));

  TRY(ensure_model_capability(RoleKind::vision, vision));

  // The images are loaded before any model is called, so one that fails to load ends the stage
  // without inference.
  std::vector<std::string> images;
  images.reserve(input.attachment_paths.size());
  for (const std::string& path : input.attachment_paths) images.push_back(TRY(front::load_image(path)));

  RuntimeChatRequest request = vision_request(vision, input.context_limit, input);
  for (std::size_t i = 0; i < input.messages.size(); ++i) {
    const auto& m = input.messages[i];
    OllamaMessage message{m.role, m.content, std::nullopt, std::nullopt, std::nullopt};
    // Earlier messages go along as text only. If the last message is not from the user, no image
    // is attached.
    if (i + 1 == input.messages.size() && m.role == "user") message.images = images;
    request.messages.push_back(std::move(message));
  }
  auto seen = runtime_chat_for_role(request, "vision", input.control);
  if (!seen.ok()) {
    // A cancel, the residency or the memory kept the model from answering:
    // that is said, not that it cannot see images.
    const Error& why = seen.error();
    if (why.message == kCancelledText || why.code == refusal::kResidencyManual || why.code == refusal::kTooLarge ||
        why.code == refusal::kNeedsConfirmation || why.code == refusal::kAnotherInstanceLoaded)
      return why;
    return Error(i18n_translate("model.vision_unsupported") + "\nVISION_REQUEST_FAILED");
  }
  const json::Value vision_answer = std::move(seen).value();
  const std::string analysis = content_of(vision_answer);
  if (analysis.empty()) return Error(i18n_translate("model.vision_invalid"));

  // Brings back a model that was running before the vision call, except in the modes "manual" and
  // "keep". Only the first other model in the list is restored. The search cannot come up empty,
  // because others_running was computed with the same test on the same list. The result is dropped
  // on purpose: a failed restore must not cost the user the analysis.
  if (residency != "manual" && residency != "keep" && !vision_running && others_running) {
    const auto other =
        std::find_if(running.begin(), running.end(), [&](const std::string& m) { return trimmed(m) != vision; });
    (void)ensure_local_model_serving(trimmed(*other), "", false);
  }

  std::string question;
  // Walks backwards to the most recent user message; the question stays empty if there is none.
  for (auto it = input.messages.rbegin(); it != input.messages.rend(); ++it)
    if (it->role == "user") {
      question = it->content;
      break;
    }

  // The analysis is the reply until a non-empty phrasing replaces it, so a failed role choice or a
  // failed second call still leaves an answer.
  std::string reply = analysis;
  auto role = choose_front_turn_role(store.front_role.model_id, store.agent_role.model_id,
                                     front_model_takes_the_turn(store));
  if (role.ok()) {
    const bool agent = *role == FrontTurnRole::agent;
    const std::string model = trimmed(agent ? store.agent_role.model_id : store.front_role.model_id);
    // The context the model is already active with comes first, then a multi-GPU placement of at
    // least 512, and last the limit of the turn.
    std::uint32_t window = input.context_limit;
    if (auto active = front::active_context(model)) window = *active;
    else if (auto placed = front::multi_gpu_placement_context(model); placed && *placed >= 512) window = *placed;
    RuntimeChatRequest answer_request = vision_request(model, window, input);
    answer_request.messages.push_back(OllamaMessage{"system", std::string(kAnswerSystem), std::nullopt, std::nullopt, std::nullopt});
    answer_request.messages.push_back(
        OllamaMessage{"user", vision_answer_prompt(analysis, question), std::nullopt, std::nullopt, std::nullopt});
    auto answered = runtime_chat_for_role(answer_request, agent ? "agent" : "front", input.control);
    // Cancellation is the one failure of this call that ends the turn; other errors keep the
    // analysis.
    if (!answered.ok() && answered.message() == kCancelledText) return Error(std::string(kCancelledText));
    if (answered.ok()) {
      const std::string phrased = content_of(answered.value());
      if (!phrased.empty()) reply = phrased;
    }
  }

  FrontModelTurnOutput out;
  out.route = "DIRECT_REPLY";
  out.reply = reply;
  const json::Value app_state = input.app_context.is_object() ? input.app_context : json::Value(json::Object{});
  // Usage is computed from the vision answer, not from the phrasing call.
  out.context_usage = front::context_usage(vision_answer, input.context_limit, "", app_state, input.messages,
                                           input.attachment_paths.size(), "", "");
  if (trim_white_space(out.reply).empty()) return Error(i18n_translate("model.vision_invalid"));
  return out;
}

}  // namespace mvd
