/*
 * Answers questions about a task by filtering its recorded tool calls and change sets. The trace
 * queries build on a few one-trace helpers: trace_target parses the recorded arguments as JSON,
 * while summary_path cuts a path out of plain summary text, and each query must use the reader
 * that fits its trace. Queries that give paths return their own strings, but those that give
 * TraceRefs point into the caller's vector. The remaining functions convert change sets, tool
 * definitions and conversation turns into the shapes other code takes.
 */
#include "agent/tools/trace_queries.hpp"

#include <filesystem>

#include "platform/ascii_text.hpp"
#include "records/json/parse.hpp"
#include "records/json/pointer.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

bool is_read_tool(std::string_view tool) { return tool == "read_file" || tool == "read_range"; }

template <class Keep>
TraceRefs traces_where(const std::vector<ToolTrace>& traces, Keep keep) {
  // The result holds references to the caller's elements, so that vector must outlive it and must
  // not reallocate or erase while it is in use.
  TraceRefs out;
  for (const ToolTrace& t : traces)
    if (keep(t)) out.emplace_back(t);
  return out;
}

}  // namespace

std::string trace_target(const ToolTrace& trace) {
  auto arguments = json::parse(trace.arguments);
  // Arguments that do not parse as JSON are treated like arguments without a path: the target is
  // empty and no error is reported.
  if (!arguments) return {};
  const std::string* path = arguments.value().get_string("path");
  if (path == nullptr) return {};
  return slash_normalized(trim_unicode_space(*path));
}

std::optional<std::string> path_from_trace_arguments(const ToolTrace& trace) {
  std::string target = trace_target(trace);
  if (target.empty()) return std::nullopt;
  return target;
}

std::optional<std::string> summary_path(std::string_view arguments) {
  constexpr std::string_view kKey = "path=";
  const std::size_t at = arguments.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = arguments.substr(at + kKey.size());
  // When find returns npos, substr keeps the whole rest, so each cut is harmless if its mark is
  // absent. For "path=src/a.cpp; path=src/b.cpp" this step leaves "src/a.cpp; " and the next one
  // "src/a.cpp".
  rest = rest.substr(0, rest.find(kKey));
  rest = rest.substr(0, rest.find_first_of("; "));
  rest = trim_unicode_space(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

// Takes the arguments as summary text, not JSON, unlike path_from_trace_arguments.
std::optional<std::string> patch_path_from_trace(const ToolTrace& trace) { return summary_path(trace.arguments); }

bool is_verified_read(const ToolTrace& trace) {
  // "sha256=unread" also begins with "sha256=", so it has to be excluded separately. The target
  // test stands last because it parses JSON.
  return is_read_tool(trace.tool) && trace.status == "ok" && trace.note.starts_with("sha256=") &&
         !trace.note.starts_with("sha256=unread") && !is_blank(trace_target(trace));
}

bool is_read_tool_trace(const ToolTrace& trace) {
  static constexpr std::string_view kTools[] = {"read_file",    "find_text",      "read_range",
                                                "search_files", "list_workspace", "inspect_project"};
  if (trace.status != "ok") return false;
  for (std::string_view t : kTools)
    if (trace.tool == t) return true;
  return false;
}

std::vector<std::string> read_trace_targets(const std::vector<ToolTrace>& traces) {
  std::vector<std::string> out;
  // A successful read without a usable path still adds an empty string, which
  // verified_read_targets cannot do because is_verified_read demands a target.
  for (const ToolTrace& t : traces)
    if (is_read_tool(t.tool) && t.status == "ok") out.push_back(trace_target(t));
  return out;
}

std::vector<std::string> verified_read_targets(const std::vector<ToolTrace>& traces) {
  std::vector<std::string> out;
  for (const ToolTrace& t : traces)
    if (is_verified_read(t)) out.push_back(trace_target(t));
  return out;
}

TraceRefs read_traces(const std::vector<ToolTrace>& traces) {
  // Status is not tested here, so failed reads are included; read_tool_traces takes only "ok"
  // calls, but from a wider set of tools.
  return traces_where(traces, [](const ToolTrace& t) { return is_read_tool(t.tool); });
}

TraceRefs read_tool_traces(const std::vector<ToolTrace>& traces) { return traces_where(traces, is_read_tool_trace); }

TraceRefs browser_success_traces(const std::vector<ToolTrace>& traces) {
  return traces_where(traces, [](const ToolTrace& t) { return t.status == "ok" && t.tool.starts_with("browser_"); });
}

std::vector<std::string> authorization_refused_paths(const std::vector<ToolTrace>& traces) {
  std::vector<std::string> out;
  for (const ToolTrace& t : traces) {
    // The refusal is recognised by this wording in the note, whatever the tool or status, so the
    // text must stay in step with whatever writes the note.
    if (t.note.find("file content cannot authorize") == std::string::npos) continue;
    if (auto path = path_from_trace_arguments(t)) out.push_back(std::move(*path));
  }
  return out;
}

std::vector<std::string> applied_patch_paths(const std::vector<ToolTrace>& traces) {
  std::vector<std::string> out;
  for (const ToolTrace& t : traces) {
    if (t.tool != "propose_patch" || t.status != "ok" || t.note.find("applied") == std::string::npos) continue;
    if (auto path = patch_path_from_trace(t)) out.push_back(std::move(*path));
  }
  return out;
}

std::vector<std::string> kept_applied_file_paths(const std::vector<TaskChangeSet>& change_sets) {
  std::vector<std::string> out;
  for (const TaskChangeSet& set : change_sets) {
    if (!set.applied) continue;
    // Any disposition other than these two counts as kept, and a file held by several applied sets
    // is listed once for each.
    for (const TaskFileChange& f : set.files)
      if (f.disposition != "reverted" && f.disposition != "discarded") out.push_back(f.relative_path);
  }
  return out;
}

std::vector<AppliedFile> applied_file_records(const std::vector<TaskChangeSet>& change_sets,
                                              std::string_view workspace) {
  std::vector<AppliedFile> out;
  for (const TaskChangeSet& set : change_sets) {
    for (const TaskFileChange& f : set.files) {
      // A change without an after hash has no content to compare with later, so it gives no
      // record.
      if (!f.after_hash) continue;
      out.push_back(AppliedFile{(std::filesystem::path(workspace) / f.relative_path).string(), f.after_hash->value});
    }
  }
  return out;
}

json::Value propose_patch_tools_only(const json::Value& tools) {
  json::Array out;
  if (tools.is_array()) {
    for (const json::Value& tool : tools.as_array()) {
      // A tool that is not shaped like a function definition yields no name and is dropped; input
      // that is not an array gives an empty array.
      const json::Value* name = json::pointer(tool, "/function/name");
      if (name != nullptr && name->is_string() && name->as_string() == "propose_patch") out.push_back(tool);
    }
  }
  return json::Value(std::move(out));
}

std::string normalized_role(std::string_view role) {
  return platform::ascii_iequal(trim_unicode_space(role), "assistant") ? "assistant" : "user";
}

std::vector<OllamaMessage> conversation_messages(const std::vector<AgentConversationTurn>& turns) {
  std::vector<OllamaMessage> out;
  out.reserve(turns.size());
  for (const AgentConversationTurn& turn : turns)
    out.push_back(OllamaMessage{normalized_role(turn.role), turn.content, {}, {}, {}});
  return out;
}

std::vector<std::string> flagged_pair_lines(const std::vector<FlaggedPair>& entries) {
  std::vector<std::string> out;
  for (const FlaggedPair& e : entries)
    if (e.flag) out.push_back(e.first + " : " + e.second);
  return out;
}

}  // namespace mvd
