// The questions the tool loop asks again and again of a task's tool traces
// and change sets: which files were really read, which reads or writes were
// refused, which browser actions and patches succeeded, which files the
// applied change sets still hold; and the small conversions of tool lists and
// conversation turns that the prompt uses. Each walks its list in order and
// returns a new list in the same order; none changes its input.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/request_text.hpp"
#include "records/applied_file.hpp"
#include "records/change_set.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"
#include "runtime/ollama_message.hpp"

namespace mvd {

using TraceRefs = std::vector<std::reference_wrapper<const ToolTrace>>;

// --- one trace ------------------------------------------------------------------

// The path the call acted on: the "path" text of its JSON arguments, trimmed,
// "\" as "/"; empty when there is none.
std::string trace_target(const ToolTrace& trace);
// trace_target, none when it is empty.
std::optional<std::string> path_from_trace_arguments(const ToolTrace& trace);
// In an argument summary, the text after the first "path=" up to the next
// "path=", cut at the first ";" or space, trimmed; none when empty.
std::optional<std::string> summary_path(std::string_view arguments);
std::optional<std::string> patch_path_from_trace(const ToolTrace& trace);
// read_file/read_range, "ok", a "sha256=" note that is not "sha256=unread",
// and a target that is not blank.
bool is_verified_read(const ToolTrace& trace);
// "ok" and one of the six workspace read tools.
bool is_read_tool_trace(const ToolTrace& trace);

// --- trace queries --------------------------------------------------------------

std::vector<std::string> read_trace_targets(const std::vector<ToolTrace>& traces);
std::vector<std::string> verified_read_targets(const std::vector<ToolTrace>& traces);
TraceRefs read_traces(const std::vector<ToolTrace>& traces);
TraceRefs read_tool_traces(const std::vector<ToolTrace>& traces);
TraceRefs browser_success_traces(const std::vector<ToolTrace>& traces);
// Paths of the calls whose note says file content cannot authorize them.
std::vector<std::string> authorization_refused_paths(const std::vector<ToolTrace>& traces);
// Paths of the propose_patch calls that were applied.
std::vector<std::string> applied_patch_paths(const std::vector<ToolTrace>& traces);

// --- change-set queries -------------------------------------------------------

// Over the applied sets, the files neither reverted nor discarded.
std::vector<std::string> kept_applied_file_paths(const std::vector<TaskChangeSet>& change_sets);
// One record per file change with an after hash, applied set or not: the
// workspace folder joined with the relative path, and that hash.
std::vector<AppliedFile> applied_file_records(const std::vector<TaskChangeSet>& change_sets,
                                              std::string_view workspace);

// --- tool and message conversions -----------------------------------------------

// The elements whose "/function/name" is "propose_patch".
json::Value propose_patch_tools_only(const json::Value& tools);
// "assistant" when the role, trimmed, is "assistant" in any ASCII case, else "user".
std::string normalized_role(std::string_view role);
std::vector<OllamaMessage> conversation_messages(const std::vector<AgentConversationTurn>& turns);

template <class Record, class PathOf>
std::vector<std::string> requested_file_paths(const std::vector<Record>& records, PathOf path_of) {
  std::vector<std::string> out;
  for (const Record& r : records) out.emplace_back(path_of(r));
  return out;
}
template <class Record, class PathOf>
std::vector<std::string> normalized_record_paths(const std::vector<Record>& records, PathOf path_of) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(slash_normalized(path_of(r)));
  return out;
}

struct FlaggedPair {
  std::string first;
  bool flag = false;
  std::string second;
};
// "first : second" for each entry whose flag is set.
std::vector<std::string> flagged_pair_lines(const std::vector<FlaggedPair>& entries);

}  // namespace mvd
