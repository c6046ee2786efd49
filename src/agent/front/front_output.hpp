// The front model's routed answer: a route, a reply for the user and, for
// work meant for the agent, task drafts. parse_reply turns the model's raw
// text into it — strict JSON first (an object whose unknown keys are skipped
// or the array [route, reply, drafts?]; repeated keys, bad drafts and more
// than 128 levels fail the strict reading), then a lenient pick of the reply
// and route out of broken JSON, then the whole text as a direct reply. Only
// an empty answer and a tool call instead of text are refused.
// normalize_front_output then fits the output to the interaction mode, so
// that only a TASK route outside Ask mode ever carries drafts and the reply
// is never empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/front/interaction_settings.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd {

struct FrontTaskDraft {
  std::string task_type;  // PLAN, MULTITASK, CODE_CHANGE, INVESTIGATION once normalized
  std::string objective;
  std::vector<std::string> preserve;
  std::vector<std::string> scope_hints;
  std::vector<std::string> validation_intent;
  std::vector<std::string> subtasks;
  bool clarification_needed = false;
  std::optional<std::string> clarification_question;

  friend bool operator==(const FrontTaskDraft&, const FrontTaskDraft&) = default;
  static constexpr auto json_fields() {
    using D = FrontTaskDraft;
    return codec::record<D>("FrontTaskDraft", codec::field("task_type", &D::task_type),
                            codec::field("objective", &D::objective), codec::defaulted("preserve", &D::preserve),
                            codec::defaulted("scope_hints", &D::scope_hints),
                            codec::defaulted("validation_intent", &D::validation_intent),
                            codec::defaulted("subtasks", &D::subtasks),
                            codec::defaulted("clarification_needed", &D::clarification_needed),
                            codec::field("clarification_question", &D::clarification_question));
  }
};

struct FrontModelOutput {
  std::string route;
  std::string reply;
  std::vector<FrontTaskDraft> task_drafts;
  // Not read from JSON: the reply was a strict JSON object naming one of the
  // seven routes exactly.
  bool routing_explicit = false;

  // The strict reading alone; errors are the JSON reader's, with positions.
  static Result<FrontModelOutput> from_json(std::string_view text);
  // Fails only with "Réponse Front AI vide." or "Réponse Front AI inutilisable.".
  static Result<FrontModelOutput> parse_reply(std::string_view content);

  friend bool operator==(const FrontModelOutput&, const FrontModelOutput&) = default;
  static constexpr auto json_fields() {
    using O = FrontModelOutput;
    return codec::record<O>("FrontModelOutput", codec::field("route", &O::route), codec::field("reply", &O::reply),
                            codec::defaulted("task_drafts", &O::task_drafts));
  }
};

inline constexpr std::string_view kFrontEmptyReply = "Réponse Front AI vide.";
inline constexpr std::string_view kFrontUnusableReply = "Réponse Front AI inutilisable.";

// DIRECT_REPLY, APP_STATE_QUERY, WORKSPACE_QUERY, WEB_QUERY, VISION_QUERY,
// CLARIFICATION, TASK (exact).
bool is_front_route(std::string_view route);

FrontModelOutput normalize_front_output(FrontModelOutput output, InteractionMode mode);

// True when `message` has a string `content` that parse_reply accepts.
bool message_has_front_output(const json::Value& message);

// The text trimmed, without an opening "```json" or "```" and, after one,
// without a closing "```".
std::string strip_code_fence(std::string_view text);

// The first quoted text after the first `"key"` and the colon that follows
// it, read leniently: \n \r \t \" \\ and \uXXXX are decoded (a surrogate pair
// as one character, a lone surrogate as U+FFFD), any other escaped character
// stands for itself. None when the key, the colon, the opening quote or the
// closing quote is missing.
std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view key);

}  // namespace mvd
