// The chat-completions client: a user-configured OpenAI-compatible endpoint
// (optional API key in "Authorization") and the program's own llama-server,
// which also takes the prompt-cache switch, chat-template arguments and a
// required tool choice. Inside the program chats keep the Ollama shapes
// (OllamaMessage, {"function": {...}} tools and tool calls); this client
// translates them to the wire form and the answer back into the shape of
// an Ollama chat answer. A chat to a live local server of this host is
// logged by the generation monitor. The API key never appears in an error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/openai_endpoint.hpp"
#include "runtime/runtime_chat_request.hpp"

namespace mvd {

class TaskControl;

enum class ReasoningControl : std::uint8_t { none, reasoning_effort, enable_thinking };

struct OpenAiChatTarget {
  OpenAiEndpoint endpoint;
  std::vector<std::string> effort_values;  // accepted "reasoning_effort" values
  bool extensions = false;                 // the managed llama-server
  ReasoningControl reasoning_control = ReasoningControl::none;
};

// The base URL when it ends with "/v1", else the base URL + "/v1".
std::string openai_api_root(std::string_view base_url);
std::string openai_chat_url(const OpenAiEndpoint& endpoint);
std::string openai_models_url(const OpenAiEndpoint& endpoint);
net::HttpHeaders openai_auth_headers(const OpenAiEndpoint& endpoint);

// The "max_tokens" sent for a request.
std::uint32_t openai_output_budget(const RuntimeChatRequest& request);
Result<json::Value> openai_chat_body(const RuntimeChatRequest& request, const OpenAiChatTarget& target);

std::optional<json::Value> image_to_openai_part(std::string_view image);
std::optional<json::Value> tool_call_to_openai(const json::Value& call);
std::optional<json::Value> tool_to_openai(const json::Value& tool);
std::optional<json::Value> tool_call_from_openai(const json::Value& call);
// The server's answer in the shape of an Ollama chat answer.
json::Value normalise_openai_reply(const json::Value& answer);
std::vector<std::string> collect_model_ids(const json::Array& data);

// Every occurrence of the key replaced by "[redacted]".
std::string redact_endpoint_key(const OpenAiEndpoint& endpoint, std::string_view text);

// A failure sets `failure`, when given, to what the server answered of it.
Result<json::Value> openai_compatible_chat(const RuntimeChatRequest& request, std::chrono::milliseconds read_timeout,
                                           const OpenAiChatTarget& target, TaskControl* control,
                                           ExchangeFailure* failure = nullptr);
Result<std::vector<std::string>> openai_compatible_models(const OpenAiEndpoint& endpoint,
                                                          std::chrono::milliseconds read_timeout);

}  // namespace mvd
