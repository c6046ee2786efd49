/*
 * Serves the terminal tools by name: the list and the read return their data as compact JSON and
 * let the turn go on, and any other name is taken as a command proposal. A queued proposal is the
 * one path that writes the loop's state, setting the stop code, the turn stop and the user's
 * answer together. A failed workspace call comes back as "rejected" with its message as both text
 * and note.
 */
#include "agent/loop/terminal_step.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/codec/codec.hpp"
#include "records/json/writer.hpp"
#include "workspace/terminals/workspace_terminal.hpp"

namespace mvd {
namespace {

constexpr std::string_view kPendingNote = "pending approval; not executed";
constexpr std::string_view kApprovalAnswer =
    "Commande proposée dans le panneau Terminal. Elle n’a pas été exécutée. Vérifiez-la puis autorisez-la ou "
    "refusez-la.";

// A text argument, or its default when absent or not text.
std::string text_argument(const json::Value& arguments, std::string_view key, std::string_view fallback) {
  // Missing and mistyped arguments read alike: {"id": 5} gives the fallback, just as {} does.
  const json::Value* v = arguments.is_object() ? arguments.get(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string(fallback);
}

ToolCallResult ok(std::string text, std::string_view note = {}) {
  // The size is read before the text is moved out on the next line.
  const auto bytes = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
  return ToolCallResult{"ok", std::move(text), std::string(note), bytes};
}

ToolCallResult rejected(const std::string& why) {
  return ToolCallResult{"rejected", why, why, static_cast<std::uint32_t>(std::min<std::size_t>(why.size(), UINT32_MAX))};
}

}  // namespace

ToolCallResult terminal_tool_step(ToolStepContext& call) {
  const std::string& workspace = call.input.workspace;
  if (call.tool == "terminal_list") {
    auto list = workspace::workspace_terminal_list(workspace);
    return list ? ok(codec::to_compact(*list)) : rejected(list.message());
  }
  if (call.tool == "terminal_read") {
    auto read = workspace::read_terminal_for_agent(text_argument(call.arguments, "id", ""), workspace);
    return read ? ok(json::to_compact(*read)) : rejected(read.message());
  }
  auto proposal = workspace::propose_terminal_command(workspace, text_argument(call.arguments, "command", ""),
                                                      text_argument(call.arguments, "title", "Terminal"),
                                                      call.input.task_id);
  if (!proposal) return rejected(proposal.message());
  // Reached once the proposal is queued; a refused one leaves the state alone, so the model can
  // try again in the same task.
  call.state.status = "terminal-approval";
  call.state.turn_stop = true;
  call.state.answer = std::string(kApprovalAnswer);
  return ok(json::to_compact(workspace::terminal_proposal_to_json(*proposal)), kPendingNote);
}

}  // namespace mvd
