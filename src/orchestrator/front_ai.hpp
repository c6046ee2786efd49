// The front model call of one front turn: which role answers (the front
// model, or the agent model standing in for it), its readiness and window,
// the one chat request and the reading of its answer into route, reply,
// drafts and context usage. A turn with attachments goes through the vision
// stage instead: the vision model looks at the images, and the answering
// model phrases the reply from that analysis without seeing them.
//
// Blocking: it runs on the turn's own thread. A cancel of the request's
// control aborts the chat transfer at once and the call ends "cancelled".
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/front/front_output.hpp"
#include "agent/front/interaction_settings.hpp"
#include "app/task_control.hpp"
#include "platform/result.hpp"
#include "records/context_usage.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"
#include "records/reasoning_settings.hpp"

namespace mvd {

struct FrontModelTurnInput {
  std::string front_model;
  std::string agent_model;
  std::vector<FrontConversationMessage> messages;
  std::vector<std::string> attachment_paths;
  std::string keep_alive;
  std::string front_effort;
  std::string work_effort;
  std::string native_reasoning;
  std::string agent_name;
  std::string guardrail_provider;
  std::string compacted_context;
  std::string pinned_context;
  std::optional<std::string> workspace;
  TaskControlPtr control;
  InteractionMode mode = InteractionMode::ask;
  json::Value app_context;
  std::uint32_t context_limit = 0;
  bool fast = false;
  std::stop_token stop;  // raised at shutdown; ends a pause wait
};

struct FrontModelTurnOutput {
  std::string route;
  std::string reply;
  std::vector<FrontTaskDraft> drafts;
  bool routing_explicit = false;
  FrontContextUsage context_usage;
};

enum class FrontTurnRole : std::uint8_t { front, agent };

// The front model when it is set and certified, else the agent model when
// set; else the text of "role.front_uncertified" (a front model is set) or
// of "runtime.configuration_required".
Result<FrontTurnRole> choose_front_turn_role(std::string_view front_model, std::string_view agent_model,
                                             bool front_certified);

// 2048 for the fast effort, else 8192; the room left in the window (W − P,
// P the prompt estimate plus 64) when that is smaller.
std::uint32_t front_max_output_tokens(EffortLevel effort, std::uint32_t window, std::uint32_t prompt_estimate);

// The reading of a raw chat answer (steps on `message`, `tool_calls`,
// `finish_reason` and `content`, then the front output parse and its
// normalisation); `agent` renames "Front AI" to "Agent" in the texts.
Result<FrontModelOutput> read_front_answer(const json::Value& answer, bool agent, InteractionMode mode);

// "Analyse Vision (tu ne vois pas l'image toi-même):\n<A>\n\nQuestion de l'utilisateur:\n<Q>", both trimmed.
std::string vision_answer_prompt(std::string_view analysis, std::string_view question);

Result<FrontModelTurnOutput> run_front_model_turn(const FrontModelTurnInput& input);
Result<FrontModelTurnOutput> run_front_vision_stage(const FrontModelTurnInput& input);

}  // namespace mvd
