// The agent's prompt and its context budget, without a tokenizer: a fixed
// character estimate (scalar values / 4), where the window size comes from
// and how far it is trusted, the system text, the first prompt of a task,
// the per-turn check that drops old agent turns, the usage record the page
// shows, the answer size asked of the model and the options of each request.
// Pure functions of their inputs, except the lookups of the model's recorded
// contexts (agent_model_context).
//
// Every message's estimate is computed once, when it enters an AgentMessages
// list, and kept beside it; budgets run over those numbers, so a turn's
// checks cost no pass over the texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/task_control.hpp"
#include "platform/result.hpp"
#include "records/context_usage.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"
#include "records/reasoning_settings.hpp"
#include "runtime/ollama_message.hpp"
#include "runtime/runtime_chat_request.hpp"

namespace mvd {

// Below this a window is unknown: no budget, no reserve.
inline constexpr std::uint32_t kKnownWindowTokens = 512;
// The tokens kept for the answer inside a known window.
inline constexpr std::uint32_t kAnswerReserveTokens = kAgentReplyReserveTokens;

// What a task hands the tool loop (fields in the loop's order).
struct NativeLoopInput {
  std::string request_id;
  std::string task_id;
  std::string workspace;  // a local folder, or "ssh:" and a profile id
  std::string model;
  std::string user_input;
  std::string autonomy = "always_ask";
  std::string live_facts;
  std::vector<AgentConversationTurn> conversation;
  std::string pinned_context;
  std::string compacted_context;
  std::vector<PriorRead> prior_reads;
  TaskControlPtr control;
  // The run time whose blocking pool runs the task's validations; without
  // one they run on the task's own thread.
  RunTime* run_time = nullptr;
  std::uint32_t covered_message_count = 0;  // leading turns compacted_context summarises
  std::uint32_t context_window = 0;         // the preflight's window; below 512 unknown
  bool web_access = false;
  bool context_window_measured = false;
  std::uint8_t work_effort = 1;  // 0 fast, 1 balanced, 2 thorough, 3 max
  std::uint8_t mode = 3;         // 0 ask, 1 plan, 2 debug, 3 agent, 4 review, 5 multitask
};

// The request's reasoning word and effort, handed to the model request only.
struct GenerationSettings {
  std::string native_reasoning;
  std::uint8_t work_effort = 1;
};

// One request to the agent model (fields in the client's order). `tools` is
// absent when no tool is offered: servers refuse an empty array.
struct AgentChatRequest {
  NativeReasoning native_reasoning;
  std::optional<float> temperature;
  std::optional<std::uint32_t> max_tokens;
  std::optional<json::Value> response_schema;
  std::string model;
  std::vector<OllamaMessage> messages;
  std::string keep_alive;
  std::optional<json::Value> tools;
  std::uint32_t context_window = 0;
  std::uint8_t tool_profile = 1;  // 2 with propose_patch offered, 0 for the dependency-usage turn
  std::uint8_t work_effort = 1;
  std::string role;
  TaskControlPtr control;
};

// The runtime-neutral form the role chat sends.
RuntimeChatRequest role_chat_request(const AgentChatRequest& request);

// The agent's window and where it comes from: "measured", "configured",
// "contract" or "unmeasured" (tokens 0).
struct AgentWindow {
  std::string source = "unmeasured";
  std::uint32_t tokens = 0;
  bool measured = false;
  friend bool operator==(const AgentWindow&, const AgentWindow&) = default;
};

// What is recorded of the model's context: the active size a running server
// of it serves (only 512 or more), and the configured size C (its single
// planned instance's context, else its saved multi-GPU placement's, when 512
// or more; else 0).
struct ModelContext {
  std::optional<std::uint32_t> active;
  std::uint32_t configured = 0;
};
// Looks both up for a model name or file.
ModelContext agent_model_context(std::string_view model);
// What a turn's request needs of them: the same window and output budget,
// without reading the configured sizes when an active context is known
// (`configured` is then 0).
ModelContext agent_turn_model_context(std::string_view model);

// --- estimates ------------------------------------------------------------------

// 0 for an empty text, else scalar values / 4, at least 1.
std::uint32_t text_token_estimate(std::string_view text);
// 4, or content + 4; plus the compact JSON of tool_calls when present.
std::uint32_t estimate_message_tokens(const OllamaMessage& message);
std::uint32_t estimate_json_tokens(const json::Value& value);

// The messages of an agent conversation, each with its estimate.
class AgentMessages {
 public:
  AgentMessages() = default;
  explicit AgentMessages(std::vector<OllamaMessage> messages);

  void reserve(std::size_t n);
  void push_back(OllamaMessage message);
  // Removes [first, last).
  void erase(std::size_t first, std::size_t last);

  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  const OllamaMessage& operator[](std::size_t i) const { return messages_[i]; }
  const std::vector<OllamaMessage>& messages() const { return messages_; }
  // estimate_message_tokens of message i.
  std::uint32_t tokens(std::size_t i) const { return tokens_[i]; }
  // text_token_estimate of its content alone.
  std::uint32_t content_tokens(std::size_t i) const { return content_tokens_[i]; }
  // Σ estimate_message_tokens, saturated.
  std::uint32_t total_tokens() const;

 private:
  // For the first prompt, which has estimated the content already.
  friend Result<struct AgentPrompt> assemble_agent_messages(const struct NativeLoopInput& input,
                                                            std::string system_text, std::uint32_t tool_tokens,
                                                            const struct AgentWindow& window);
  void push_estimated(OllamaMessage message, std::uint32_t content_tokens);

  std::vector<OllamaMessage> messages_;
  std::vector<std::uint32_t> tokens_;
  std::vector<std::uint32_t> content_tokens_;
  std::uint64_t total_ = 0;
};

// The budget K of a known window: (W − tools − 1024), less a fifth from 16384 on.
std::uint32_t agent_window_budget(std::uint32_t window, std::uint32_t tool_tokens);

// --- the operations of a task ---------------------------------------------------

// "ask", "plan", "debug", "agent", "review", "multitask" for 0 to 5; any
// other number offers no tool, like multitask, and is named so.
std::string_view agent_mode_name(std::uint8_t mode);

// "You are MVD Native. " + mode prompt + live-facts block + the untrusted-data
// rule + "Mode: <name>.". The block holds the live facts (or a fixed notice
// without them) only when `mentions_live_state`.
std::string agent_system_text(bool mentions_live_state, std::string_view live_facts, std::string_view mode_prompt,
                              std::string_view mode_name);
// The same, the block decided by whether the user input asks about the
// running application's live state (mentions_live_app_state).
std::string agent_system_text(std::string_view user_input, std::string_view live_facts, std::string_view mode_prompt,
                              std::string_view mode_name);

AgentWindow agent_window_source(const ModelContext& context, std::uint32_t preflight_window, bool preflight_measured);
AgentWindow agent_window_source(std::string_view model, std::uint32_t preflight_window, bool preflight_measured);

struct AgentPrompt {
  AgentMessages messages;
  AgentContextUsage usage;
  std::uint32_t prompt_message_count = 0;  // the loop's own messages start here
};

// "Le contexte nécessaire ne tient pas dans la fenêtre Agent de <W> jetons. ..."
std::string agent_context_overflow_text(std::uint32_t window);

// The first prompt: system message, the untrusted context block (pinned
// context, compacted memory), the conversation less the turns the memory
// covers, and the user input. In a known window the oldest turns go first
// until it fits; the last three user turns and what follows them never go.
// The error is the overflow text.
Result<AgentPrompt> assemble_agent_messages(const NativeLoopInput& input, std::string system_text,
                                            std::uint32_t tool_tokens, const AgentWindow& window);

// Before each model call in a known window: drops whole agent turns (an
// assistant message and the tool results after it) from the first own
// message on until the list fits; the overflow text when it cannot.
std::optional<std::string> agent_context_overflow_message(AgentMessages& messages, std::uint32_t prompt_message_count,
                                                          const AgentWindow& window, std::uint32_t tool_tokens);

// Before each model call: the tool results part, the prompt and used counts,
// the limit, measured flag and percent.
void update_tool_results_usage(AgentContextUsage& usage, const AgentMessages& messages,
                               std::uint32_t prompt_message_count, const AgentWindow& window,
                               std::uint32_t tool_tokens);

// max_tokens before the effort cap: 1024 with no known window, else what the
// window leaves less 256 (at most 8192), down to 64 or what is left.
std::uint32_t agent_output_budget(const ModelContext& context, const AgentMessages& messages,
                                  std::uint32_t tool_tokens);
std::uint32_t agent_output_budget(const ModelContext& context, const AgentMessages& messages, const json::Value& tools);
std::uint32_t agent_output_budget(std::string_view model, const AgentMessages& messages, const json::Value& tools);

// The request of one agent turn.
AgentChatRequest agent_generation_options(const GenerationSettings& settings, const ModelContext& context,
                                          std::string_view model, const AgentMessages& messages,
                                          const json::Value& tools, TaskControlPtr control);
AgentChatRequest agent_generation_options(const GenerationSettings& settings, std::string_view model,
                                          const AgentMessages& messages, const json::Value& tools,
                                          TaskControlPtr control);

// Prompt and completion tokens of a reply: the runtime's counts when given as
// unsigned integers (saturated to 32 bits), else the estimates.
std::uint32_t response_token_usage(const json::Value& response, std::uint32_t prompt_estimate);

}  // namespace mvd
