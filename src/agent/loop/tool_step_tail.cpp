/*
 * Closes one tool call in a fixed order: activity event, trace entry, the message that answers the
 * call, then the choice between the next call and the end of the turn. StepTail arrives by value
 * but holds references, so what finish_tool_step writes lands in the caller's task. The trace and
 * the message are written before any return, so a call that ends the turn is still answered.
 */
#include "agent/loop/tool_step_tail.hpp"

#include <algorithm>

#include "agent/changes/patch_arguments.hpp"
#include "agent/tasks/task_activity.hpp"
#include "agent/tools/tool_results.hpp"
#include "agent/tools/tool_sets.hpp"
#include "browser/browser_tool_names.hpp"
#include "agent/tools/tool_trace_text.hpp"
#include "platform/utf8.hpp"
#include "records/json/writer.hpp"

namespace mvd {

bool keeps_stop_status(std::string_view status) {
  return status == "limit" || status == "partial" || status == "escalation" || status == "no-progress" ||
         status == "invalid-proposal";
}

namespace {

constexpr std::size_t kTraceArgumentBytes = 500;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string argument_description(std::string_view tool, const json::Value& arguments) {
  if (tool == "web_search" || tool == "fetch_page") return {};
  if (tool == "propose_patch") {
    // Arguments that don't parse as a patch are described from the raw JSON, so a malformed
    // proposal still leaves a trace.
    auto read = patch_arguments_from_json(arguments);
    return describe_patch_arguments(read.ok() ? read.value() : arguments);
  }
  if (is_browser_tool(tool)) return browser::redacted_browser_tool_args(tool, arguments);
  return json::to_compact(arguments);
}

}  // namespace

std::string tool_trace_argument_text(std::string_view tool, const json::Value& arguments) {
  std::string text = argument_description(tool, arguments);
  if (text.size() > kTraceArgumentBytes) text.resize(platform::utf8_cut(text, kTraceArgumentBytes));
  return text;
}

std::string tool_step_note(std::string_view tool, const ToolCallResult& result) {
  if (tool != "propose_patch" || result.status != "ok" || !result.note.empty()) return result.note;
  // The more specific phrases are tested first: a text that starts with "applied" but also says
  // "not applied" is noted as "not applied".
  if (contains(result.text, "already applied")) return "already applied; not replayed";
  if (contains(result.text, "not applied") || contains(result.text, "candidate recorded")) return "not applied";
  if (result.text.starts_with("applied")) return "applied";
  return {};
}

std::optional<std::string_view> tool_step_event_kind(std::string_view tool, std::string_view status) {
  // run_validation records its own start and end activities, so a kind here would report the same
  // run twice.
  if (tool == "run_validation") return std::nullopt;
  // An unavailable search still counts as completed; a rejected one falls through to
  // "tool.failed".
  if (tool == "web_search" && (status == "ok" || status == "unavailable")) return "web.search_completed";
  if (status != "ok") return "tool.failed";
  if (tool == "fetch_page") return "web.fetch_completed";
  if (tool == "propose_patch") return "candidate.ready";
  return "tool.completed";
}

AfterStep finish_tool_step(const NativeLoopInput& input, std::string_view tool, const json::Value& arguments,
                           const std::string& call_id, const ToolCallResult& result, StepTail task) {
  if (auto kind = tool_step_event_kind(tool, result.status))
    record_task_activity(input.request_id, input.task_id, *kind, tool_trace_arguments(tool, arguments));

  task.traces.push_back(ToolTrace{std::string(tool), tool_trace_argument_text(tool, arguments), result.status,
                                  input.request_id, input.task_id, tool_step_note(tool, result),
                                  std::move(task.pending_excerpt), result.bytes});
  // A moved-from string has an unspecified value, so it is cleared to keep this excerpt out of the
  // next trace.
  task.pending_excerpt.clear();

  // A total equal to the limit still fits. Past it, the running total stays unchanged and a fixed
  // text replaces the result, so the call keeps its answer.
  const std::uint64_t total = task.tool_output_chars + result.text.size();
  if (total <= kTaskToolOutputLimit) {
    task.tool_output_chars = total;
    wrap_tool_result(task.messages, tool, result.text, call_id);
  } else {
    task.status = "output-limit";
    wrap_tool_result(task.messages, tool, kToolOutputLimitText, call_id);
  }

  if (task.status == "output-limit" || task.status == "terminal-approval") return AfterStep::end_turn;
  if (task.turn_stop) {
    if (task.verification == "CANDIDATE_VALID" && !keeps_stop_status(task.status)) task.status = "candidate";
    return AfterStep::end_turn;
  }
  // Tested after turn_stop, so a stop already decided keeps its own status.
  if (input.control && input.control->cancelled()) {
    task.status = "cancelled";
    task.turn_stop = true;
    return AfterStep::end_turn;
  }
  return AfterStep::next_call;
}

}  // namespace mvd
