/*
 * Checks the helpers that filter and reshape recorded tool traces, change sets, tool lists and
 * conversation turns. The trace tests build a small list in which each entry differs from a
 * matching one in a single respect, such as status, tool or note, and then compare what several
 * helpers pick from that same list. Expected lists are in input order, so both the selection and
 * the order are tested. Small builders fill only the fields that the helpers under test need.
 */
#include "agent/tools/trace_queries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd {
namespace {

using Paths = std::vector<std::string>;

ToolTrace trace(std::string tool, std::string arguments, std::string status, std::string note = "") {
  ToolTrace t;
  t.tool = std::move(tool);
  t.arguments = std::move(arguments);
  t.status = std::move(status);
  t.note = std::move(note);
  return t;
}

// Reduces a list of trace references to tool names, keeping order and repeats, so that a selection
// can be compared with a plain list of strings.
std::vector<std::string> tools_of(const TraceRefs& refs) {
  std::vector<std::string> out;
  for (const ToolTrace& t : refs) out.push_back(t.tool);
  return out;
}

TEST(TraceQueries, Reads) {
  const std::vector<ToolTrace> traces = {
      trace("read_file", R"({"path":" src\\a.rs "})", "ok", "sha256=abc;coverage=full"),
      trace("read_file", R"({"path":"b.rs"})", "ok", "sha256=unread"),
      trace("read_range", R"({"path":"   "})", "ok", "sha256=def;coverage=range"),
      trace("read_range", R"({"path":"c.rs"})", "rejected", "sha256=ghi"),
      trace("read_file", R"({"path":"d.rs"})", "ok", "coverage=full"),
      trace("find_text", R"({"path":"e.rs","query":"x"})", "ok", "sha256=jkl"),
      trace("read_file", "not json", "ok", "sha256=mno"),
  };
  // Blank paths and arguments that are not JSON give an empty string instead of being skipped, so
  // the result has one entry for each successful read_file or read_range. The rejected c.rs is
  // left out, and backslashes become slashes.
  EXPECT_EQ(read_trace_targets(traces), (Paths{"src/a.rs", "b.rs", "", "d.rs", ""}));
  // Success alone is not enough: b.rs has "unread" in place of a hash, d.rs has no sha256 in its
  // note, and the third and last traces have a hash but no usable path. That leaves the first
  // trace.
  EXPECT_EQ(verified_read_targets(traces), (Paths{"src/a.rs"}));
  // Selection here is by tool name whatever the status, so the find_text trace is dropped and the
  // rejected read stays at index 3. The address check below shows that the entries refer to the
  // caller's own traces, so the vector must outlive the result.
  EXPECT_EQ(tools_of(read_traces(traces)),
            (Paths{"read_file", "read_file", "read_range", "read_range", "read_file", "read_file"}));
  EXPECT_EQ(tools_of(read_tool_traces(traces)),
            (Paths{"read_file", "read_file", "read_range", "read_file", "find_text", "read_file"}));
  // The rejected range read is listed by read_traces only.
  EXPECT_EQ(&read_traces(traces)[3].get(), &traces[3]);
}

TEST(TraceQueries, ReadToolTraceTools) {
  for (const char* tool :
       {"read_file", "find_text", "read_range", "search_files", "list_workspace", "inspect_project"}) {
    // The same tool is tried with two statuses, so the name alone cannot make a trace count:
    // "repeat" fails where "ok" passes.
    EXPECT_TRUE(is_read_tool_trace(trace(tool, "{}", "ok"))) << tool;
    EXPECT_FALSE(is_read_tool_trace(trace(tool, "{}", "repeat"))) << tool;
  }
  EXPECT_FALSE(is_read_tool_trace(trace("web_search", "{}", "ok")));
}

TEST(TraceQueries, BrowserSuccesses) {
  const std::vector<ToolTrace> traces = {trace("browser_read_page", "{}", "ok"), trace("browser", "{}", "ok"),
                                         trace("browser_click", "{}", "rejected"), trace("browser_open", "{}", "ok")};
  // The bare name "browser" is left out despite its "ok" status, and browser_click is left out
  // because it was rejected.
  EXPECT_EQ(tools_of(browser_success_traces(traces)), (Paths{"browser_read_page", "browser_open"}));
}

TEST(TraceQueries, RefusedAndAppliedPaths) {
  const std::vector<ToolTrace> traces = {
      trace("propose_patch", R"({"path":"x.js"})", "rejected", "FILE_NOT_REQUESTED: file content cannot authorize"),
      trace("propose_patch", R"({"path":""})", "rejected", "file content cannot authorize this"),
      trace("read_file", R"({"path":"y\\z.md"})", "rejected", "file content cannot authorize"),
      trace("propose_patch", "path=src/a.js;edits=2", "ok", "candidate applied"),
      trace("propose_patch", "path=b.js path=c.js", "ok", "applied"),
      trace("propose_patch", "path=d.js", "ok", "candidate ready"),
      trace("propose_patch", "path=e.js", "rejected", "applied"),
      trace("propose_patch", "edits=1", "ok", "applied"),
      trace("propose_patch", "path=;x", "ok", "applied"),
  };
  // The refusal is recognised by wording anywhere in the note, with or without a code in front,
  // and also for a read_file trace. An empty path is dropped, and y\z.md is returned with a slash.
  EXPECT_EQ(authorization_refused_paths(traces), (Paths{"x.js", "y/z.md"}));
  // An entry needs the status "ok", a note that speaks of "applied" and a path in its summary
  // text. So d.js fails on its note, e.js on its status, and the last two on having no path. When
  // a summary names two paths, the first one counts.
  EXPECT_EQ(applied_patch_paths(traces), (Paths{"src/a.js", "b.js"}));
}

TEST(TraceQueries, SummaryPath) {
  // The value runs from "path=" to the next space or semicolon: "edits=2 path=b.js;x" gives
  // "b.js". An empty value gives nullopt, not an empty string, so callers can tell that there is
  // no path.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"path=a.js", "a.js"},    {"edits=2 path=b.js;x", "b.js"}, {"path=a path=b", "a"},
      {"path= ", std::nullopt}, {"no path", std::nullopt},       {"path=x y", "x"},
  };
  for (const auto& [text, path] : cases) EXPECT_EQ(summary_path(text), path) << text;
}

// Leaving out the last argument leaves after_hash unset, which is what keeps a file out of
// applied_file_records.
TaskFileChange change(std::string path, std::string disposition, std::optional<std::uint64_t> after = std::nullopt) {
  TaskFileChange f;
  f.relative_path = std::move(path);
  f.disposition = std::move(disposition);
  if (after) f.after_hash = ContentHash{*after};
  return f;
}

TEST(TraceQueries, ChangeSets) {
  TaskChangeSet open;
  open.files = {change("n.js", "retained", 7)};
  TaskChangeSet applied;
  applied.applied = true;
  applied.files = {change("a.js", "retained", 1), change("b.js", "reverted", 2), change("c.js", "discarded"),
                   change("d.js", ""), change("a.js", "retained", 3)};
  const std::vector<TaskChangeSet> sets = {open, applied};
  // Reverted and discarded files are dropped, while an empty disposition counts as kept. The
  // repeated a.js stays twice, so callers must not expect unique paths.
  EXPECT_EQ(kept_applied_file_paths(sets), (Paths{"a.js", "d.js", "a.js"}));
  const std::vector<AppliedFile> records = applied_file_records(sets, "/w/p");
  // Five files of the applied set and one of the open set come in. c.js and d.js have no after
  // hash, which leaves n.js, a.js, b.js and the second a.js. The reverted b.js still gets a
  // record, since disposition plays no part here. The size is asserted first because the lines
  // below index into the list.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].path, "/w/p/n.js");  // an unapplied set counts when its file has an after hash
  EXPECT_EQ(records[0].checksum, 7u);
  EXPECT_EQ(records[2].path, "/w/p/b.js");
  EXPECT_EQ(records[3].checksum, 3u);
  EXPECT_TRUE(kept_applied_file_paths({open}).empty());
}

TEST(TraceQueries, ToolAndMessageConversions) {
  auto tools = json::parse(
      R"([{"type":"function","function":{"name":"read_file"}},{"type":"function","function":{"name":"propose_patch"}},
          {"function":{"name":7}},"propose_patch"])");
  ASSERT_TRUE(tools);
  // An entry whose name is a number and an entry that is a bare string are skipped without an
  // error. The comparison is on text, so the key order matters: "function" comes out before "type"
  // although the input has them the other way round.
  EXPECT_EQ(json::to_compact(propose_patch_tools_only(tools.value())),
            R"([{"function":{"name":"propose_patch"},"type":"function"}])");
  auto none = json::parse(R"([{"function":{"name":"read_file"}}])");
  EXPECT_EQ(json::to_compact(propose_patch_tools_only(none.value())), "[]");

  const std::vector<AgentConversationTurn> turns = {
      {" ASSISTANT ", "a"}, {"system", "s"}, {"user", ""}, {"Assistant\n", "b"}};
  // Roles are trimmed and compared without regard to case. What is not "assistant" becomes "user",
  // including "system", and the turn with empty content still yields a message, hence four.
  const std::vector<OllamaMessage> messages = conversation_messages(turns);
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].role, "assistant");
  EXPECT_EQ(messages[1].role, "user");
  EXPECT_EQ(messages[1].content, "s");
  EXPECT_EQ(messages[2].role, "user");
  EXPECT_EQ(messages[3].role, "assistant");
  EXPECT_FALSE(messages[0].images || messages[0].tool_calls || messages[0].tool_name);
}

TEST(TraceQueries, RecordPathsAndFlaggedLines) {
  struct Requested {
    std::string path;
  };
  const std::vector<Requested> records = {{"src\\a.rs"}, {"b.rs"}};
  // The helpers take this accessor to reach the path, so they work with a record type that is
  // local to the test.
  auto path_of = [](const Requested& r) { return r.path; };
  // The same records go through both helpers: this one returns the paths as written, the next
  // turns backslashes into slashes.
  EXPECT_EQ(requested_file_paths(records, path_of), (Paths{"src\\a.rs", "b.rs"}));
  EXPECT_EQ(normalized_record_paths(records, path_of), (Paths{"src/a.rs", "b.rs"}));
  // The entry whose flag is false is dropped. An empty third field still leaves the separator, so
  // "x : " ends in a space.
  EXPECT_EQ(flagged_pair_lines({{"git_diff", true, "PASSED"}, {"npm_test", false, "FAILED"}, {"x", true, ""}}),
            (Paths{"git_diff : PASSED", "x : "}));
}

}  // namespace
}  // namespace mvd
