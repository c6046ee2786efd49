// What the front turn takes from its neighbours and reaches through this one
// file: the model's known windows (the role context table, the planned
// instance, the saved multi-GPU placement), the prompt assembly, the turn's
// context usage and the loading of an attached image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/front/interaction_settings.hpp"
#include "platform/result.hpp"
#include "records/context_usage.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"
#include "runtime/ollama_message.hpp"

namespace mvd::front {

// The active context recorded for the model (names ASCII case blind; only
// sizes from 512 count).
std::optional<std::uint32_t> active_context(std::string_view model);
// The context of the model's single planned instance when 512 or more, else 0.
std::uint32_t instance_context(std::string_view model);
// The context of the model's saved placement whose mode is "multi".
std::optional<std::uint32_t> multi_gpu_placement_context(std::string_view model);

struct PromptInput {
  const json::Value* app_state = nullptr;  // an object holding mvd_conversation_role
  std::string_view model;
  std::uint32_t window = 0;
  InteractionMode mode = InteractionMode::agent;
  const std::vector<FrontConversationMessage>* messages = nullptr;
  std::optional<std::string_view> workspace;
  std::string_view coding_model;
  std::string_view front_effort;
  std::string_view agent_name;
  std::string_view guardrail_provider;
  std::string_view compacted_context;
  std::string_view pinned_context;
};

struct Prompt {
  std::vector<OllamaMessage> messages;
  std::string system_prompt;  // the texts of both system messages, for the context use
  std::uint32_t window = 0;
  std::uint32_t estimated_tokens = 0;
};

// The text of "context.too_large" when the window is below 512 or the
// estimate and 1,024 tokens of answer do not fit.
Result<Prompt> build_prompt(const PromptInput& input);

FrontContextUsage context_usage(const json::Value& answer, std::uint32_t window, std::string_view system_prompt,
                                const json::Value& app_state, const std::vector<FrontConversationMessage>& messages,
                                std::size_t image_count, std::string_view compacted_context,
                                std::string_view pinned_context);

// The image at `path` as a chat message carries it ("png:…" / "jpeg:…").
Result<std::string> load_image(std::string_view path);

}  // namespace mvd::front
