#include "models/capability/probe_transport.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/clients/role_chat.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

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

std::chrono::milliseconds probe_retry_limit(bool local_runtime, double load_per_core) {
  const double stretch = local_runtime ? std::clamp(load_per_core, 1.0, 4.0) : 1.0;
  const auto limit = probe_time_limit(true);
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(limit.count()) * stretch));
}

double machine_load_per_core() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  if (!(in >> first)) return 0;
  double load = 0;
  const auto [end, ec] = std::from_chars(first.data(), first.data() + first.size(), load);
  if (ec != std::errc() || end != first.data() + first.size() || load < 0) return 0;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return load / cores;
}

Result<json::Value> probe_chat_request(const RuntimeStore& view, std::string_view model, std::string_view role,
                                       std::vector<OllamaMessage> messages, std::optional<json::Value> tools,
                                       std::optional<std::string> forced_tool, bool tool_turn,
                                       const TaskControlPtr& cancellation, ExchangeFailure* failure,
                                       ProbeBudget budget) {
  const bool local = view.runtime_id == kLocalRuntimeId;
  const auto limit = budget == ProbeBudget::retry ? probe_retry_limit(local, machine_load_per_core())
                                                  : probe_time_limit(tool_turn && local);
  RuntimeChatRequest request;
  request.model = std::string(model);
  request.messages = std::move(messages);
  request.tools = std::move(tools);
  request.forced_tool = std::move(forced_tool);
  request.temperature = 0.0f;
  if (tool_turn) request.max_output_tokens = 768;
  request.num_ctx = 4096;
  request.cache_prompt = false;
  ExchangeFailure seen = ExchangeFailure::answered;
  auto answer = runtime_chat_dispatch(request, view, role, cancellation, limit, &seen);
  if (!answer.ok() && seen == ExchangeFailure::silent && !(cancellation && cancellation->cancelled()))
    answer = runtime_chat_dispatch(request, view, role, cancellation, limit, &seen);
  if (failure) *failure = seen;
  return answer;
}

}  // namespace mvd
