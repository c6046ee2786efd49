// One request of the capability probe: the role chat dispatch with the
// probe's fixed settings (temperature 0, a 4096-token context, 768 output
// tokens and no prompt cache on tool turns) and its short time limit
// (15 s; 120 s for tool turns on the managed local runtime, whose server
// may be slow on this machine). Local-only mode, the route and the key
// redaction are the dispatch's. A request that got no answer at all is sent
// once more (to a new server when the local one ended under it), unless the
// program stopped that server on request. `failure`, when given, says what
// the last attempt got of a failed request. Blocking.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_control.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/ollama_message.hpp"

namespace mvd {

struct RuntimeStore;

Result<json::Value> probe_chat_request(const RuntimeStore& view, std::string_view model, std::string_view role,
                                       std::vector<OllamaMessage> messages, std::optional<json::Value> tools,
                                       std::optional<std::string> forced_tool, bool tool_turn,
                                       const TaskControlPtr& cancellation, ExchangeFailure* failure = nullptr);

// Test tools only (mvd-ipc --probe-time-scale): each limit above times
// `scale` (at least 1), for tests whose real llama-server shares a loaded
// machine and whose verdict must not depend on its speed.
void set_probe_time_scale_for_tests(unsigned scale);
std::chrono::milliseconds probe_time_limit(bool local_tool_turn);

}  // namespace mvd
