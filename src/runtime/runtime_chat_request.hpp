// RuntimeChatRequest: one chat request in runtime-neutral form, built by the
// front turn, the agent's tool loop and the capability probe and handed to
// whichever client serves the role. Each client takes the fields its
// runtime understands; the Ollama client ignores the reasoning, the output
// budget, the prompt-cache switch, the output class and the effort.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json/value.hpp"
#include "records/reasoning_settings.hpp"
#include "runtime/ollama_message.hpp"

namespace mvd {

// The output class, one index of the output budget table.
enum class ChatKind : std::uint8_t { chat = 0, agent = 1, agent_patch = 2 };

struct RuntimeChatRequest {
  NativeReasoning reasoning;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<json::Value> format;  // the string "json", or a JSON schema
  std::string model;
  std::vector<OllamaMessage> messages;
  std::optional<json::Value> tools;
  std::optional<std::string> forced_tool;
  std::uint32_t num_ctx = 4096;
  std::optional<std::string> keep_alive;
  bool cache_prompt = false;
  ChatKind kind = ChatKind::chat;
  EffortLevel effort = EffortLevel::balanced;
};

}  // namespace mvd
