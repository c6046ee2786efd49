// One request of the capability probe: the role chat dispatch with the
// probe's fixed settings (temperature 0, a 4096-token context, 768 output
// tokens and no prompt cache on tool turns) and its short time limit
// (15 s; 120 s for tool turns on the managed local runtime, whose server
// may be slow on this machine). A first try notes how much of its limit
// each answered turn took; a probe tried again after a time-out gives every
// turn the longer budget of `probe_retry_limit`, sized by what the first try
// noted. Local-only mode, the route and the key redaction are the
// dispatch's. A request that got no answer at all is sent once more (to a
// new server when the local one ended under it), unless the program stopped
// that server on request. `failure`, when given, says what the last attempt
// got of a failed request. Blocking.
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

// One try of the probe: the first, with the fixed limits, which notes the
// largest share of its limit that one of its answered turns took (the
// machine's pace, as the model's own turns show it); or a try again after a
// time-out, whose turns wait by that share. A share not known (no turn
// answered in time, or a first try made by an earlier call) counts as a
// whole limit.
struct ProbeTry {
  bool again = false;
  std::optional<double> slowest_share;
  static ProbeTry first() { return {}; }
  static ProbeTry after(const ProbeTry& first_try) { return {true, first_try.slowest_share}; }
};

Result<json::Value> probe_chat_request(const RuntimeStore& view, std::string_view model, std::string_view role,
                                       std::vector<OllamaMessage> messages, std::optional<json::Value> tools,
                                       std::optional<std::string> forced_tool, bool tool_turn,
                                       const TaskControlPtr& cancellation, ExchangeFailure* failure = nullptr,
                                       ProbeTry* attempt = nullptr);

// What a try again waits for each answer: the managed runtime's tool-turn
// budget (120 s), stretched by the first try's slowest share: a quarter of
// a limit or less is the pace these limits are made for (1 time), a whole
// one or an unknown share gets the most, 4 times, and between the two the
// stretch is 4 times the share.
std::chrono::milliseconds probe_retry_limit(std::optional<double> slowest_share);

// Test tools only (mvd-ipc --probe-time-scale): each limit above times
// `scale` (at least 1), for tests whose real llama-server shares a loaded
// machine and whose verdict must not depend on its speed.
void set_probe_time_scale_for_tests(unsigned scale);
// Tests only: the two limits in place of 15 s and 120 s (a clock seam for
// the time-outs, whose verdict must not wait for real seconds).
void set_probe_time_limits_for_tests(std::chrono::milliseconds chat, std::chrono::milliseconds local_tool);
std::chrono::milliseconds probe_time_limit(bool local_tool_turn);

}  // namespace mvd
