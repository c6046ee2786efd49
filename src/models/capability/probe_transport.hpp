// One request of the capability probe: the role chat dispatch with the
// probe's fixed settings (temperature 0, a 4096-token context, 768 output
// tokens and no prompt cache on tool turns) and its short time limit
// (15 s; 120 s for tool turns on the managed local runtime, whose server
// may be slow on this machine). A probe tried again after a time-out gives
// every turn the longer budget of `probe_retry_limit`. Local-only mode, the route and the key
// redaction are the dispatch's. A request that got no answer at all is sent
// once more (to a new server when the local one ended under it), unless the
// program stopped that server on request. `failure`, when given, says what
// the last attempt got of a failed request. Blocking.
#pragma once

#include <chrono>
#include <cstdint>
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

// The probe's first try, or its try again after a time-out.
enum class ProbeBudget : std::uint8_t { first, retry };

Result<json::Value> probe_chat_request(const RuntimeStore& view, std::string_view model, std::string_view role,
                                       std::vector<OllamaMessage> messages, std::optional<json::Value> tools,
                                       std::optional<std::string> forced_tool, bool tool_turn,
                                       const TaskControlPtr& cancellation, ExchangeFailure* failure = nullptr,
                                       ProbeBudget budget = ProbeBudget::first);

// What a try again waits for each answer: the managed runtime's tool-turn
// budget (120 s), stretched on the managed runtime by how busy the machine
// is: times the 1-minute load average per core when that is above 1, at
// most 4 times. `load_per_core` is 0 where unknown.
std::chrono::milliseconds probe_retry_limit(bool local_runtime, double load_per_core);
// The machine's 1-minute load average per core; 0 when unreadable.
double machine_load_per_core();

// Test tools only (mvd-ipc --probe-time-scale): each limit above times
// `scale` (at least 1), for tests whose real llama-server shares a loaded
// machine and whose verdict must not depend on its speed.
void set_probe_time_scale_for_tests(unsigned scale);
// Tests only: the two limits in place of 15 s and 120 s (a clock seam for
// the time-outs, whose verdict must not wait for real seconds).
void set_probe_time_limits_for_tests(std::chrono::milliseconds chat, std::chrono::milliseconds local_tool);
std::chrono::milliseconds probe_time_limit(bool local_tool_turn);

}  // namespace mvd
