// The common tail of a tool call: its trace, event, tool message, the
// task's output total and whether the reply's next call runs.
#include "agent/loop/tool_step_tail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tasks/task_activity.hpp"
#include "agent/tools/tool_results.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

// Drives finish_tool_step through a small harness and checks what one finished tool call leaves in
// the turn's state. Tail owns that state and lends it to the step, so a test sets fields, calls
// run and reads the same fields back. Events are not in Tail: they come from task_activity, looked
// up by request id. Three tests skip the harness and call the helpers for event kind, note and
// argument text directly.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

struct Tail {
  Tail() {
    // The activity log is looked up by request id, so each harness needs its own: the first gets
    // "tail-1" and "t1", the next "tail-2" and "t2". With a shared id, events() would also return
    // another test's events.
    static int serial = 0;
    input.request_id = "tail-" + std::to_string(++serial);
    input.task_id = "t" + std::to_string(serial);
    input.control = std::make_shared<TaskControl>();
  }
  AfterStep run(std::string_view tool, const json::Value& args, ToolCallResult result, const std::string& id = "call_1") {
    return finish_tool_step(input, tool, args, id, result,
                            StepTail{traces, messages, chars, status, turn_stop, excerpt, verification});
  }
  std::vector<std::string> events() const {
    std::vector<std::string> kinds;
    for (const auto& e : task_activity(input.request_id)) kinds.push_back(e.kind);
    return kinds;
  }
  NativeLoopInput input;
  std::vector<ToolTrace> traces;
  AgentMessages messages;
  std::uint64_t chars = 0;
  std::string status = "completed";
  bool turn_stop = false;
  std::string excerpt;
  std::string verification;
};

TEST(ToolStepTail, ReadIsTracedAnsweredAndCounted) {
  Tail t;
  // The excerpt is waiting before the step ends. The tail moves it into this call's trace and must
  // leave the field empty, or the next call's trace would carry text it never read.
  t.excerpt = "const a = 1;";
  const json::Value args = parse(R"({"path":"src/app.js"})");
  EXPECT_EQ(t.run("read_file", args, {"ok", "file text", "sha256=ab;coverage=full", 12}), AfterStep::next_call);
  ASSERT_EQ(t.traces.size(), 1u);
  EXPECT_EQ(t.traces[0], (ToolTrace{"read_file", R"({"path":"src/app.js"})", "ok", t.input.request_id,
                                    t.input.task_id, "sha256=ab;coverage=full", "const a = 1;", 12}));
  EXPECT_TRUE(t.excerpt.empty());
  ASSERT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.messages[0].tool_call_id, "call_1");
  EXPECT_EQ(t.messages[0].content, untrusted_text("file text"));
  // Only the tool's own text counts: "file text" is 9 characters, and the wrapping added by
  // untrusted_text is left out of the total.
  EXPECT_EQ(t.chars, 9u);
  EXPECT_EQ(t.events(), (std::vector<std::string>{"tool.completed"}));
}

TEST(ToolStepTail, EventKinds) {
  struct Row {
    const char* tool;
    const char* status;
    // An empty kind means the tail records no event for that call, as for run_validation whatever
    // its status.
    std::optional<std::string_view> kind;
  };
  // An "unavailable" search still counts as completed, while a "rejected" one is a failure. A
  // "repeated" read is a failure too, though nothing went wrong in the tool.
  for (const Row& r : {Row{"web_search", "ok", "web.search_completed"}, Row{"web_search", "unavailable", "web.search_completed"},
                       Row{"web_search", "rejected", "tool.failed"}, Row{"fetch_page", "ok", "web.fetch_completed"},
                       Row{"propose_patch", "ok", "candidate.ready"}, Row{"propose_patch", "rejected", "tool.failed"},
                       Row{"run_validation", "ok", std::nullopt}, Row{"run_validation", "failed", std::nullopt},
                       Row{"read_range", "repeated", "tool.failed"}, Row{"list_workspace", "ok", "tool.completed"}}) {
    SCOPED_TRACE(std::string(r.tool) + " " + r.status);
    EXPECT_EQ(tool_step_event_kind(r.tool, r.status), r.kind);
  }
}

TEST(ToolStepTail, PatchNotes) {
  struct Row {
    const char* status;
    const char* text;
    const char* note;
    const char* expected;
  };
  // The first three texts must not be noted as plain "applied", although two of them contain that
  // word. A note the tool brings itself wins over the text, and a status other than "ok" gets no
  // derived note.
  for (const Row& r : {Row{"ok", "Change already applied earlier", "", "already applied; not replayed"},
                       Row{"ok", "Patch candidate recorded for review", "", "not applied"},
                       Row{"ok", "Proposal stored, not applied.", "", "not applied"},
                       Row{"ok", "applied to 2 files", "", "applied"}, Row{"ok", "something else", "", ""},
                       Row{"ok", "candidate recorded", "own note", "own note"},
                       Row{"rejected", "candidate recorded", "", ""}}) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(tool_step_note("propose_patch", ToolCallResult{r.status, r.text, r.note, 0}), r.expected);
  }
  EXPECT_EQ(tool_step_note("read_file", ToolCallResult{"ok", "applied", "", 0}), "");
}

TEST(ToolStepTail, ArgumentTextIsBoundedOnACharacterBoundary) {
  // {"query":" is 10 bytes; after 489 more, "é" takes the 500th and 501st.
  std::string value(489, 'a');
  value += "é";
  value += std::string(100, 'b');
  const json::Value args(json::Object{{"query", json::Value(value)}});
  const std::string text = tool_trace_argument_text("find_text", args);
  // A cut at 500 bytes would keep half of the two-byte "é", so the text ends before it: 10 + 489 =
  // 499 bytes, still valid UTF-8.
  EXPECT_EQ(text.size(), 499u);
  EXPECT_TRUE(text.starts_with(R"({"query":")"));
  // Queries and addresses of the web tools leave no argument text at all, whereas typed browser
  // text is only taken out of it.
  EXPECT_TRUE(tool_trace_argument_text("web_search", parse(R"({"query":"secret"})")).empty());
  EXPECT_EQ(tool_trace_argument_text("fetch_page", parse(R"({"url":"https://x"})")), "");
  const std::string typed = tool_trace_argument_text("browser_type", parse(R"({"tab_id":"t1","text":"hunter2"})"));
  EXPECT_EQ(typed.find("hunter2"), std::string::npos);
}

TEST(ToolStepTail, OutputLimitEndsTheTurn) {
  Tail exact;
  // The limit is inclusive: 95,990 + 10 lands exactly on 96,000 and the turn goes on.
  exact.chars = 96000 - 10;
  EXPECT_EQ(exact.run("read_file", json::Value(json::Object{}), {"ok", std::string(10, 'x'), "", 0}), AfterStep::next_call);
  EXPECT_EQ(exact.chars, 96000u);
  EXPECT_EQ(exact.status, "completed");

  // Here 95,990 + 20 would make 96,010. The text is withheld and the total stays as it was, but
  // the call still gets its tool message and its trace, so no call is left unanswered.
  Tail over;
  over.chars = 95990;
  EXPECT_EQ(over.run("read_file", json::Value(json::Object{}), {"ok", std::string(20, 'x'), "", 0}), AfterStep::end_turn);
  EXPECT_EQ(over.status, "output-limit");
  EXPECT_EQ(over.chars, 95990u);
  ASSERT_EQ(over.messages.size(), 1u);
  EXPECT_EQ(over.messages[0].content, untrusted_text("total tool output limit reached"));
  EXPECT_EQ(over.traces.size(), 1u);
}

TEST(ToolStepTail, StopsAndCancel) {
  {
    Tail t;
    t.turn_stop = true;
    t.verification = "CANDIDATE_VALID";
    t.status = "cancelled";
    EXPECT_EQ(t.run("run_validation", json::Value(json::Object{}), {"cancelled", "stopped", "", 0}), AfterStep::end_turn);
    // A valid candidate outranks the cancelled validation that stopped the turn, so the status
    // becomes "candidate".
    EXPECT_EQ(t.status, "candidate");
    EXPECT_TRUE(t.events().empty());
  }
  {
    Tail t;
    t.turn_stop = true;
    t.verification = "CANDIDATE_VALID";
    t.status = "partial";
    t.run("read_file", json::Value(json::Object{}), {"ok", "x", "", 0});
    // The same stop and verification do not lift a "partial" status.
    EXPECT_EQ(t.status, "partial");
  }
  {
    Tail t;
    // The loop has set this status before the tail runs. The result says "ok", yet the turn must
    // end, since the command still waits for the user's approval.
    t.status = "terminal-approval";
    EXPECT_EQ(t.run("terminal_request", json::Value(json::Object{}), {"ok", "{}", "pending approval; not executed", 0}),
              AfterStep::end_turn);
  }
  {
    Tail t;
    // The tail looks at the control itself: even an "ok" read ends the turn, turns "completed"
    // into "cancelled" and raises the stop flag for the caller.
    t.input.control->cancel();
    EXPECT_EQ(t.run("read_file", json::Value(json::Object{}), {"ok", "x", "", 0}), AfterStep::end_turn);
    EXPECT_EQ(t.status, "cancelled");
    EXPECT_TRUE(t.turn_stop);
  }
}

}  // namespace
}  // namespace mvd
