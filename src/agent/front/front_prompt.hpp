// The front model's system prompt and message list for one turn: who the
// model is, its rules, the mode, the configured workspace, models, agent and
// guardrail, the application's state, the pinned context and the compacted
// memory, and how to answer (route, reply, task_drafts). The same step picks
// the turn's context size, drops the oldest messages that do not fit and
// refuses a turn that cannot fit at all. Token counts are estimates from
// characters (max(1, characters / 4)); no tokenizer runs.
//
// The workspace overview (file names and manifests of the user's project)
// is outside text: it is left out of the trusted application state and
// shown in a block of its own that says it is data, not instructions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/front/interaction_settings.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"
#include "runtime/ollama_message.hpp"

namespace mvd {

// What the front turn hands over; everything is read during the call only.
struct FrontPromptInput {
  std::string_view model;  // trimmed before use
  std::uint32_t num_ctx = 0;
  InteractionMode mode = InteractionMode::agent;
  std::span<const FrontConversationMessage> conversation;  // oldest first
  std::optional<std::string_view> workspace;
  std::string_view coding_model;
  const json::Value* app_state = nullptr;  // holds mvd_conversation_role; null reads as no state
  std::string_view effort;
  std::string_view agent;
  std::string_view guardrail;
  std::string_view compacted_memory;
  std::string_view pinned_context;
  std::optional<std::vector<std::string>> images;  // encoded attachments, for the newest user message
};

// The application's state changes between two polls of the page and the
// live-state rule follows the newest message, so both open the newest user
// message: the system prompt and the conversation before that message stay
// the same from turn to turn and the server reuses them from its prompt
// cache.
struct FrontPrompt {
  // The system prompt, then the conversation kept; the newest user message
  // kept starts with the state (the system message ends with it when no
  // user message is kept).
  std::vector<OllamaMessage> messages;
  std::string system_prompt;  // the system prompt without the state
  std::string state_prompt;   // the state, and the live-state rule when it applies
  std::uint32_t context_limit = 0;
  std::uint32_t estimated_tokens = 0;  // the system prompt, the state and the conversation kept
  bool history_trimmed = false;
};

// The prompt, or the catalog text of "context.too_large" when the limit is
// below 512 or the kept messages and 1,024 tokens of answer do not fit.
Result<FrontPrompt> build_front_prompt(const FrontPromptInput& input);

// Whether the text, in full Unicode lower case, names the application's
// live state, its version, its execution provider or the product.
bool mentions_live_app_state(std::string_view text);

// max(1, characters / 4).
std::uint32_t estimate_tokens(std::string_view text);

// The front turn's context size for the model: the active context served
// for it, else its saved multi-GPU placement's context when at least 512,
// else num_ctx.
std::uint32_t front_context_limit(std::string_view model, std::uint32_t num_ctx);

}  // namespace mvd
