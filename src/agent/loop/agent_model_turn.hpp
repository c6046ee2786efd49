// The model step of one agent turn: the window check, the request, the
// await on the agent model (ended early by the task's control), the token
// accounting and usage notes, and the reading of the reply. A turn ends the
// task here when the prompt no longer fits, on a cancel, when the model
// failed or timed out, and when the generation hit its output limit;
// otherwise the reply goes on to the tool-call intake or, without calls, to
// the answer acceptance.
//
// The chat itself is a function the caller may replace; the real one is the
// role chat dispatch for "agent", which blocks the task's thread until the
// answer or the cancel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "agent/tools/loop_limits.hpp"
#include "platform/result.hpp"
#include "records/context_usage.hpp"
#include "records/json/value.hpp"
#include "runtime/ollama_message.hpp"

namespace mvd {

inline constexpr std::string_view kGenerationTimeoutAnswer =
    "La génération a été interrompue avant une réponse visible. Ce n'est pas une réponse à la question.";
inline constexpr std::string_view kModelErrorAnswer = "La lecture ou la réponse n'a pas abouti.";
inline constexpr std::string_view kPartialUsageMarker = "Budget de tâche partiellement estimé";
inline constexpr std::string_view kPartialUsageNote =
    " Budget de tâche partiellement estimé : usage du fournisseur incomplet.";
inline constexpr std::string_view kMeasuredPromptMarker = "Prompt mesuré par le runtime";

// The agent model's chat: the reply object or an error text ("cancelled"
// when the control was cancelled). Blocking.
using AgentChat = std::function<Result<json::Value>(const AgentChatRequest&)>;
// The role chat dispatch for the request's role.
Result<json::Value> agent_role_chat(const AgentChatRequest& request);

// What the step keeps of the latest reply.
struct ModelReply {
  json::Value response;          // the whole reply object
  json::Value response_message;  // its "message"; null when absent
  std::string finish_reason;     // empty when absent or not text
  std::vector<json::Value> tool_calls;
  std::uint32_t last_prompt_tokens = 0;
  std::uint32_t last_completion_tokens = 0;
};

// What the model step reads and writes of the task.
struct ModelTurnView {
  const NativeLoopInput& input;
  const GenerationSettings& settings;
  const AgentWindow& window;
  std::uint32_t prompt_message_count = 0;
  const json::Value& tools_json;
  std::uint32_t tool_tokens = 0;
  AgentMessages& messages;
  AgentContextUsage& context_usage;
  LoopBudget& budget;  // tokens_used grows here
  ModelReply& reply;
  std::string& status;
  std::string& answer;
  // Cleared for a reply whose calls are taken up.
  std::uint32_t& repeated_calls;
  bool& new_call_this_turn;
  bool& turn_stop;
  // For the output-limit answer.
  const std::vector<ToolTrace>& traces;
  bool applied_any = false;
  // The dependency-usage repair turn sends its own messages and no patch
  // profile; `turn_tools_json` is this turn's copy of the tools.
  bool dependency_usage_mode = false;
  json::Value& turn_tools_json;
  std::vector<OllamaMessage>& dependency_usage_messages;
  // Rebuilds the repair messages each turn; unset keeps them as they are.
  std::function<std::vector<OllamaMessage>()> dependency_repair_messages = {};
  // The model's recorded contexts; looked up by model name when unset.
  std::optional<ModelContext> model_context = std::nullopt;
};

enum class ModelTurn : std::uint8_t {
  ended,       // status and answer say how
  answer,      // no tool calls: the reply is a candidate answer
  tool_calls,  // the assistant message was appended; take up reply.tool_calls
};

ModelTurn run_model_turn(ModelTurnView task, const AgentChat& chat = agent_role_chat);

// The pieces, for the loop's other requests and for tests.

// The calls as the assistant message keeps them: each with the id its tool
// message will answer (the trimmed id, or the tool name standing in).
json::Value assistant_tool_calls(const std::vector<json::Value>& calls);

// "max_tokens_sent=N;finish_reason=F;completion_tokens_reported=C" when the
// reply carries the max_tokens the client sent.
std::optional<std::string> output_budget_detail(const json::Value& response, std::string_view finish_reason);

}  // namespace mvd
