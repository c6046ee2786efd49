// mvd_runtime_clients (src/runtime/clients/): the model clients above the
// host: the OpenAI-compatible client and its generation monitor, role chats,
// model listings and the Ollama commands. Calls mvd_runtime and the libraries
// below it.
//
// Every model chat the program sends for one of its roles ("front",
// "agent"/"coding", "vision", "fast") goes through here: the selection is
// loaded afresh, the role resolved to its runtime, local-only mode enforced,
// then the chat goes to the local Ollama server, the configured
// OpenAI-compatible endpoint, or the managed llama-server of the model file
// (started on demand). The answer has the shape of an Ollama chat answer
// whatever the route. The control is the task registry's shared record of
// the request, passed through as is so a cancel by request id reaches the
// client. Blocking: callers run it as one job of the blocking pool or on
// their task's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/task_control.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/runtime_chat_request.hpp"

namespace mvd {

struct RuntimeStore;

// Capability numbers: chat 0, tools 1, cancellation 2, model_listing 3,
// model_acquisition 4. Every one of them is declared by the runtime layer.
Result<void> require_runtime_capability(std::uint8_t capability);

// The value, or "Configuration requise" in place of the error's own text.
template <class T>
Result<T> runtime_configuration_error(Result<T> result);

Result<json::Value> runtime_chat_for_role(const RuntimeChatRequest& request, std::string_view role,
                                          const TaskControlPtr& control);
// For a caller that already holds the store resolved for the role. The
// read time-out bounds the wait for the answer (chats: 30 minutes; the
// capability probe asks for less). A local server that ended under the
// exchange before it answered is named: "local.stopped_during_request" or
// "local.crashed_during_request". `failure`, when given, says what the
// server answered of a failed exchange.
Result<json::Value> runtime_chat_dispatch(const RuntimeChatRequest& request, const RuntimeStore& store,
                                          std::string_view role, const TaskControlPtr& control,
                                          std::chrono::milliseconds read_timeout = kChatReadTimeout,
                                          ExchangeFailure* failure = nullptr);

std::string runtime_configuration_required_text();

template <class T>
Result<T> runtime_configuration_error(Result<T> result) {
  if (result.ok()) return result;
  return Error(runtime_configuration_required_text());
}

}  // namespace mvd
