/*
 * Carries one model request from prompt to parsed reply: the prompt is measured against the
 * window, the request is built and sent, the tokens are charged, and the reply is split into
 * finish reason, message and calls. ModelTurnView is passed by value, but status, answer, budget
 * and reply are references, so what is written here outlives the call. An overflow or a failed
 * chat leaves task.reply as the previous turn left it. A reply with calls adds an assistant
 * message to the history; a reply without them adds nothing.
 */
#include "agent/loop/agent_model_turn.hpp"

#include <limits>

#include "agent/tasks/task_activity.hpp"
#include "agent/tools/intent_matchers.hpp"
#include "agent/tools/result_texts.hpp"
#include "agent/tools/tool_call_intake.hpp"
#include "agent/tools/tool_results.hpp"
#include "records/json/pointer.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "runtime/clients/role_chat.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t saturated(std::uint64_t v) { return static_cast<std::uint32_t>(std::min(v, kU32Max)); }

// A count the runtime gave as an unsigned integer, held in 32 bits.
std::optional<std::uint32_t> reported_count(const json::Value& response, std::string_view pointer) {
  // A missing value, a non-number or a number not held as unsigned gives nullopt, so a reported 0
  // stays distinct from no report.
  const json::Value* v = json::pointer(response, pointer);
  if (v == nullptr || !v->is_number() || !v->as_number().is_u64()) return std::nullopt;
  return saturated(v->as_number().u64());
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void record(const NativeLoopInput& input, std::string_view kind, std::string_view detail = {}) {
  record_task_activity(input.request_id, input.task_id, kind, detail);
}

bool control_cancelled(const NativeLoopInput& input) { return input.control && input.control->cancelled(); }

void end_with(ModelTurnView& task, std::string_view status, std::string_view answer) {
  task.status = std::string(status);
  task.answer = std::string(answer);
}

// Token accounting and the usage notes of one reply.
void account_tokens(ModelTurnView& task, std::uint32_t prompt_estimate) {
  const json::Value& response = task.reply.response;
  // The budget is charged from the reply together with the local estimate; the two optional counts
  // below feed the notes and the reply fields, not the budget.
  task.budget.add_tokens(response_token_usage(response, prompt_estimate));
  const auto prompt = reported_count(response, "/usage/prompt_tokens");
  const auto completion = reported_count(response, "/usage/completion_tokens");
  std::string& note = task.context_usage.note;
  // One missing count is enough for the warning. The note contains its own marker, so the search
  // keeps it from being added twice to the same text.
  if ((!prompt || !completion) && !contains(note, kPartialUsageMarker)) note += kPartialUsageNote;
  // Zeroed first so that a reply without usage does not keep the previous turn's counts. The
  // fields of context_usage are left alone when a count is missing.
  task.reply.last_prompt_tokens = 0;
  task.reply.last_completion_tokens = 0;
  if (prompt) {
    task.reply.last_prompt_tokens = *prompt;
    task.context_usage.prompt_tokens = *prompt;
    if (!contains(note, kMeasuredPromptMarker))
      note = note + " " + std::string(kMeasuredPromptMarker) + " : " + std::to_string(*prompt) +
             " jetons. Les parts restent une estimation caractères / 4, sans marge numérique : aucune paire "
             "caractères/jetons n'a été archivée.";
  }
  if (completion) {
    task.reply.last_completion_tokens = *completion;
    task.context_usage.completion_tokens = *completion;
  }
}

std::string message_content(const json::Value& message) {
  const std::string* content = message.is_object() ? message.get_string("content") : nullptr;
  return content ? *content : std::string();
}

}  // namespace

Result<json::Value> agent_role_chat(const AgentChatRequest& request) {
  return runtime_chat_for_role(role_chat_request(request), request.role, request.control);
}

json::Value assistant_tool_calls(const std::vector<json::Value>& calls) {
  json::Array out;
  out.reserve(calls.size());
  for (const json::Value& call : calls) {
    // The id is set on a copy, so the caller's calls stay as received. Entries that are not
    // objects pass through, which keeps the number and order of calls.
    json::Value kept = call;
    if (kept.is_object()) {
      const ToolCallHead head = read_tool_call_head(call);
      if (!head.call_id.empty()) kept.as_object().set("id", json::Value(head.call_id));
    }
    out.push_back(std::move(kept));
  }
  return json::Value(std::move(out));
}

std::optional<std::string> output_budget_detail(const json::Value& response, std::string_view finish_reason) {
  const json::Value* sent = response.get("mvd_request_max_tokens");
  if (sent == nullptr || !sent->is_number() || !sent->as_number().is_u64()) return std::nullopt;
  const json::Value* reported = json::pointer(response, "/usage/completion_tokens");
  // With 512 sent, finish reason "length" and 512 reported, this gives
  // "max_tokens_sent=512;finish_reason=length;completion_tokens_reported=512". The reported value
  // is written as raw JSON, so an odd type stays visible and "unknown" means that it was absent.
  return "max_tokens_sent=" + std::to_string(sent->as_number().u64()) + ";finish_reason=" +
         std::string(finish_reason) +
         ";completion_tokens_reported=" + (reported ? json::to_compact(*reported) : std::string("unknown"));
}

ModelTurn run_model_turn(ModelTurnView task, const AgentChat& chat) {
  const NativeLoopInput& input = task.input;
  record(input, "model.request_started");

  // Checked before anything is sent, so a prompt that does not fit costs no model call.
  if (auto overflow = agent_context_overflow_message(task.messages, task.prompt_message_count, task.window,
                                                     task.tool_tokens)) {
    end_with(task, "context_overflow", *overflow);
    task.context_usage.note = *overflow;
    return ModelTurn::ended;
  }
  // Refreshed before the chat because account_tokens later writes the reply's counts and notes
  // into the same context_usage.
  update_tool_results_usage(task.context_usage, task.messages, task.prompt_message_count, task.window,
                            task.tool_tokens);
  if (task.dependency_repair_messages) task.dependency_usage_messages = task.dependency_repair_messages();

  const ModelContext context = task.model_context ? *task.model_context : agent_model_context(input.model);
  AgentChatRequest request;
  std::uint32_t prompt_estimate = 0;
  if (task.dependency_usage_mode) {
    task.turn_tools_json = task.tools_json;  // only this turn sends its own copy
    const AgentMessages sent(task.dependency_usage_messages);
    request = agent_generation_options(task.settings, context, input.model, sent, task.tools_json, input.control);
    // Must follow the assignment above, which replaces the whole request and would undo an earlier
    // value.
    request.tool_profile = 0;
    // The sum is made in 64 bits and then clamped: 4000000000 + 500000000 gives 4294967295 instead
    // of wrapping to 205032704. The tools are counted afresh here, while the normal branch uses
    // task.tool_tokens.
    prompt_estimate = saturated(std::uint64_t{sent.total_tokens()} + estimate_json_tokens(task.tools_json));
  } else {
    request = agent_generation_options(task.settings, context, input.model, task.messages, task.tools_json,
                                       input.control);
    prompt_estimate = saturated(std::uint64_t{task.messages.total_tokens()} + task.tool_tokens);
  }

  Result<json::Value> answered = chat(request);
  if (!answered.ok()) {
    const std::string& why = answered.message();
    // Cancellation is tested first, so an error that arrives after a cancel ends as "cancelled"
    // and not as a timeout or a model failure.
    if (why == kCancelledText || control_cancelled(input))
      end_with(task, "cancelled", "");
    else if (is_no_progress_or_timeout(why))
      end_with(task, "generation_timeout", kGenerationTimeoutAnswer);
    else
      end_with(task, "model-error", kModelErrorAnswer);
    return ModelTurn::ended;
  }
  task.reply.response = std::move(answered).value();
  // A cancel also wins over a chat that succeeded: the reply is stored, but its tokens are not
  // charged and its calls are not taken up.
  if (control_cancelled(input)) {
    end_with(task, "cancelled", "");
    return ModelTurn::ended;
  }
  record(input, "model.response_received");
  account_tokens(task, prompt_estimate);

  const json::Value& response = task.reply.response;
  const json::Value* finish = response.get("finish_reason");
  task.reply.finish_reason = finish && finish->is_string() ? finish->as_string() : std::string();
  if (auto detail = output_budget_detail(response, task.reply.finish_reason)) {
    record(input, "model.output_budget", *detail);
    task.context_usage.note += " Runtime : " + *detail + ".";
  }

  const json::Value* message = response.get("message");
  task.reply.response_message = message ? *message : json::Value(nullptr);
  // The reply object is kept between turns. Without this, a reply with no tool_calls array would
  // be handled with the calls of the turn before.
  task.reply.tool_calls.clear();
  if (const json::Value* calls = message ? message->get("tool_calls") : nullptr; calls && calls->is_array())
    task.reply.tool_calls = calls->as_array();
  const std::string content = message_content(task.reply.response_message);

  // Tested before the calls are taken up, because a generation cut at its limit may hold
  // incomplete arguments. The turn ends even when calls were parsed, and output_limit_answer is
  // told whether there were some.
  if (task.reply.finish_reason == "length") {
    task.status = "generation_limit";
    task.answer = output_limit_answer(!task.reply.tool_calls.empty(), trim_unicode_space(content), task.traces,
                                      task.applied_any);
    if (wants_displayed_text(input.user_input) && !unread_after_action_note(task.traces).empty() &&
        !contains(task.answer, kVisualNotVerifiedMark))
      task.answer += "\n\n" + std::string(kVisualNotVerifiedText);
    return ModelTurn::ended;
  }
  // The history is left untouched here: accept_answer adds the assistant message itself when it
  // nudges, so adding it here as well would duplicate it.
  if (task.reply.tool_calls.empty()) return ModelTurn::answer;

  OllamaMessage assistant;
  assistant.role = "assistant";
  assistant.content = content;
  assistant.tool_calls = assistant_tool_calls(task.reply.tool_calls);
  // The assistant message has to stand in the history before the tool messages that answer its
  // call ids.
  task.messages.push_back(std::move(assistant));
  task.repeated_calls = 0;
  task.new_call_this_turn = false;
  task.turn_stop = false;
  return ModelTurn::tool_calls;
}

}  // namespace mvd
