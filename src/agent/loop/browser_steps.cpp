/*
 * Runs browser tools for the agent loop and turns their records into results, traces and page
 * text. browser_tool_step serves a call the model made and leaves the page text in the call's
 * state, whereas loop_page_reread reads the page for the loop itself and writes its own trace.
 * Both pass the task's control to the browser and extract the page text from the serialised
 * record.
 */
#include "agent/loop/browser_steps.hpp"

#include <algorithm>
#include <cstdint>

#include "agent/tasks/task_activity.hpp"
#include "agent/tools/result_texts.hpp"
#include "agent/tools/tool_results.hpp"
#include "app/task_control.hpp"
#include "browser/agent_browser_tool/agent_browser_tool.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

namespace {

// Clamps so that a size above UINT32_MAX does not wrap to a small count.
std::uint32_t byte_count(std::size_t n) { return static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX)); }

std::string record_text(const workspace::WorkspaceToolResult& record) {
  std::string text = workspace::workspace_tool_result_to_json(record);
  return text.empty() ? std::string("{}") : text;
}

bool cancelled(const NativeLoopInput& input) { return input.control && input.control->cancelled(); }

}  // namespace

ToolCallResult browser_tool_step(ToolStepContext& call) {
  const workspace::WorkspaceToolResult record =
      browser::run_browser_tool(call.tool, call.arguments, call.input.control.get());
  ToolCallResult result;
  result.status = record.ok ? "ok" : "rejected";
  result.note = record.reason;
  const std::string whole = record_text(record);
  result.text = whole.size() > kBoundedOutputBytes ? bounded_tool_output(whole) : whole;
  result.bytes = byte_count(result.text.size());
  if (call.tool == "browser_read_page" && record.ok) {
    // Taken from the whole record, because the bounded text may have lost part of the page. The
    // byte count then describes this excerpt, not the text sent back.
    call.state.pending_excerpt = browser_page_text(whole);
    result.bytes = byte_count(call.state.pending_excerpt.size());
  }
  return result;
}

LoopPageRead loop_page_reread(const NativeLoopInput& input, std::vector<ToolTrace>& traces) {
  // Checked before and after the read: the first spares a browser call, the second drops the page
  // without adding a trace.
  if (cancelled(input)) return {LoopPageRead::Kind::Cancelled, {}};
  json::Object args;
  if (std::string tab = last_browser_action_tab_id(traces); !tab.empty()) args.set("tab_id", json::Value(tab));
  const json::Value arguments(std::move(args));
  const workspace::WorkspaceToolResult record =
      browser::run_browser_tool("browser_read_page", arguments, input.control.get());
  if (cancelled(input)) return {LoopPageRead::Kind::Cancelled, {}};
  const std::string text = record.ok ? browser_page_text(record_text(record)) : std::string();
  // A successful read without text counts as a failure: the trace is "rejected" with 0 bytes and
  // the caller gets NoText.
  const bool read = record.ok && !text.empty();
  std::string note = record.reason;
  if (!record.ok && is_blank(note)) note = "Lecture sans texte affiché.";
  traces.push_back(ToolTrace{"browser_read_page", json::to_compact(arguments), read ? "ok" : "rejected",
                             input.request_id, input.task_id, std::move(note), read ? text : std::string(),
                             byte_count(text.size())});
  record_task_activity(input.request_id, input.task_id, read ? "tool.completed" : "tool.failed", "browser_read_page");
  return read ? LoopPageRead{LoopPageRead::Kind::Text, text} : LoopPageRead{LoopPageRead::Kind::NoText, {}};
}

}  // namespace mvd
