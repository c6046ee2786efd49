// The client of the local Ollama server at its fixed address
// (http://127.0.0.1:11434): installed models, models in memory, unload, and
// chats answered as one JSON document. Also `runtime_json_request`, the one
// JSON exchange both model clients use: a read time-out between pieces of
// the answer, a body cap, and cancellation through the request's
// TaskControl without polling. Every call builds its own connection and
// keeps nothing; failures are the texts callers compare ("cancelled",
// "MODEL_NO_PROGRESS") or show.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "runtime/runtime_chat_request.hpp"

namespace mvd {

class TaskControl;

inline constexpr std::string_view kOllamaBase = "http://127.0.0.1:11434";
inline constexpr std::string_view kModelNoProgress = "MODEL_NO_PROGRESS";
inline constexpr std::chrono::seconds kChatReadTimeout{1800};
// Lists, ps and unload answer at once or not at all; the page asks again
// every 30 s, so a silent server must not hold a request longer than that.
inline constexpr std::chrono::seconds kOllamaListReadTimeout{20};
inline constexpr std::uint64_t kChatBodyCap = 64ull << 20;
inline constexpr std::uint64_t kOllamaListBodyCap = 8ull << 20;

// What a failed exchange got from its server. `silent`: the connection
// failed or closed before a byte of an answer, so sending the request again
// repeats nothing the server did; `stopped`: silent because the program
// stopped the local server under it on request (a user's stop, a swap, the
// runtime's stop), which a new attempt would undo.
enum class ExchangeFailure : std::uint8_t { answered, silent, stopped };

// The time-outs and the cancel of one list request; by default only the
// read time-out applies.
struct OllamaListWait {
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> read_timeout = kOllamaListReadTimeout;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::stop_token cancel;
};

Result<json::Value> ollama_list_models(const OllamaListWait& wait = {});
Result<json::Value> ollama_running_models();
// The names the local Ollama server lists (its error text unchanged);
// "runtime model list unavailable" when the answer has no "models" array.
Result<std::vector<std::string>> runtime_list_ollama_models(const OllamaListWait& wait = {});
// A blank name succeeds without contacting the server.
Result<void> ollama_unload_model(std::string_view model);

Result<json::Value> ollama_chat_body(std::string_view model, const std::vector<OllamaMessage>& messages,
                                     std::uint32_t num_ctx, const std::optional<json::Value>& format,
                                     const std::optional<std::string>& keep_alive, std::optional<float> temperature,
                                     const std::optional<json::Value>& tools,
                                     const std::optional<std::string>& tool_choice,
                                     std::optional<std::uint32_t> num_predict, const NativeReasoning& reasoning);

// The three chat entry points take the model, messages, num_ctx, format,
// keep_alive, temperature, tools and forced_tool (sent as tool_choice) of
// the request.
Result<json::Value> ollama_chat_send(const RuntimeChatRequest& request);
// A control already cancelled ends with "cancelled" before anything is built.
Result<json::Value> ollama_chat_send_cancellable(const RuntimeChatRequest& request, TaskControl& control);
Result<json::Value> ollama_chat_send_timed(const RuntimeChatRequest& request, std::chrono::milliseconds read_timeout,
                                           TaskControl* control, ExchangeFailure* failure = nullptr);
Result<json::Value> ollama_chat_request(const json::Value& body, TaskControl* control);
Result<json::Value> ollama_post_chat(std::chrono::milliseconds read_timeout, std::string_view base,
                                     const json::Value& body, TaskControl* control,
                                     ExchangeFailure* failure = nullptr);

// A failure sets `failure`, when given, to what the server answered of it.
Result<json::Value> runtime_json_request(std::chrono::milliseconds read_timeout, std::string_view url,
                                         std::string_view method, const net::HttpHeaders& headers,
                                         std::string_view label, const json::Value* body, TaskControl* control,
                                         ExchangeFailure* failure = nullptr);

// "MODEL_NO_PROGRESS" for a time-out, "cancelled" for a stop, otherwise
// the client's own description.
std::string request_error_text(const net::HttpError& error);

// The trimmed, non-empty "name" texts of the values, in order.
std::vector<std::string> collect_model_names(const std::vector<json::Value>& models);

}  // namespace mvd
