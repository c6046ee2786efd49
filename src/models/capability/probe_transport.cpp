/*
 * Sends one turn of the probe within a time limit and measures how much of that limit the answer
 * took. The limit comes from the shared base values times the scale, or, on a try again, from the
 * share the first try left in its ProbeTry. On the local runtime a first try has the server
 * started before the clock, so loading the model does not count as slowness.
 */
#include "models/capability/probe_transport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>

#include "runtime/clients/role_chat.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/start_operations.hpp"

namespace mvd {
namespace {

// Atomics let a setter run while a probe on another thread reads; each value is read separately,
// not as a set.
std::atomic<unsigned> time_scale{1};
std::atomic<std::int64_t> chat_base_ms{15000};
std::atomic<std::int64_t> tool_base_ms{120000};

}  // namespace

void set_probe_time_scale_for_tests(unsigned scale) { time_scale.store(scale < 1 ? 1 : scale); }

void set_probe_time_limits_for_tests(std::chrono::milliseconds chat, std::chrono::milliseconds local_tool) {
  chat_base_ms.store(chat.count());
  tool_base_ms.store(local_tool.count());
}

std::chrono::milliseconds probe_time_limit(bool local_tool_turn) {
  const std::chrono::milliseconds base(local_tool_turn ? tool_base_ms.load() : chat_base_ms.load());
  return base * time_scale.load();
}

std::chrono::milliseconds probe_retry_limit(std::optional<double> slowest_share) {
  constexpr double kMost = 4.0;
  // With the default 120 s, a share of 0.5 gives 2 times and 240 s, while 0.1 gives 0.4, raised to
  // 1 time and 120 s.
  const double stretch = slowest_share ? std::clamp(*slowest_share * kMost, 1.0, kMost) : kMost;
  const auto limit = probe_time_limit(true);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(limit.count()) * stretch));
}

Result<json::Value> probe_chat_request(const RuntimeStore& view, std::string_view model, std::string_view role,
                                       std::vector<OllamaMessage> messages, std::optional<json::Value> tools,
                                       std::optional<std::string> forced_tool, bool tool_turn,
                                       const TaskControlPtr& cancellation, ExchangeFailure* failure,
                                       ProbeTry* attempt) {
  const bool local = view.runtime_id == kLocalRuntimeId;
  const bool again = attempt && attempt->again;
  const auto limit = again ? probe_retry_limit(attempt->slowest_share) : probe_time_limit(tool_turn && local);
  RuntimeChatRequest request;
  request.model = std::string(model);
  request.messages = std::move(messages);
  request.tools = std::move(tools);
  request.forced_tool = std::move(forced_tool);
  request.temperature = 0.0f;
  if (tool_turn) request.max_output_tokens = 768;
  request.num_ctx = 4096;
  request.cache_prompt = false;
  // The limit counts from the question, not from the server's start: a
  // first try's pace is measured the same way.
  if (attempt && !again && local) {
    // TRY may return before `failure` is written below, and the caller reuses one variable for all
    // turns, so an old value must not survive.
    if (failure) *failure = ExchangeFailure::answered;
    TRY(ensure_local_model_serving(request.model, std::string(role), false));
  }
  const auto asked = std::chrono::steady_clock::now();
  ExchangeFailure seen = ExchangeFailure::answered;
  auto answer = runtime_chat_dispatch(request, view, role, cancellation, limit, &seen);
  // The clock is not restarted for the second sending, so a resent turn's share covers both and
  // may exceed 1; probe_retry_limit caps it.
  if (!answer.ok() && seen == ExchangeFailure::silent && !(cancellation && cancellation->cancelled()))
    answer = runtime_chat_dispatch(request, view, role, cancellation, limit, &seen);
  if (failure) *failure = seen;
  if (answer.ok() && attempt && !again) {
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - asked;
    // Shares, not seconds, because turns have different limits: 6 s of 15 s is 0.4, more than 24 s
    // of 120 s at 0.2. The floor of 1 avoids dividing by zero.
    const double share = took.count() / static_cast<double>(std::max<std::int64_t>(1, limit.count()));
    attempt->slowest_share = std::max(attempt->slowest_share.value_or(0.0), share);
  }
  return answer;
}

}  // namespace mvd
