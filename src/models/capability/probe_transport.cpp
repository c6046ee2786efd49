#include "models/capability/probe_transport.hpp"

#include <atomic>
#include <chrono>

#include "runtime/clients/role_chat.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

std::atomic<unsigned> time_scale{1};

}  // namespace

void set_probe_time_scale_for_tests(unsigned scale) { time_scale.store(scale < 1 ? 1 : scale); }

std::chrono::milliseconds probe_time_limit(bool local_tool_turn) {
  using namespace std::chrono_literals;
  const std::chrono::milliseconds base = local_tool_turn ? 120s : 15s;
  return base * time_scale.load();
}

Result<json::Value> probe_chat_request(const RuntimeStore& view, std::string_view model, std::string_view role,
                                       std::vector<OllamaMessage> messages, std::optional<json::Value> tools,
                                       std::optional<std::string> forced_tool, bool tool_turn,
                                       const TaskControlPtr& cancellation, ExchangeFailure* failure) {
  const auto limit = probe_time_limit(tool_turn && view.runtime_id == kLocalRuntimeId);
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
