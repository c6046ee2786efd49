// Taking up tool calls: the head of a call, signatures and repeats across a
// task, start kinds and the guards that refuse a call before it runs.
#include "agent/tools/tool_call_intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/tasks/task_activity.hpp"
#include "agent/tools/tool_arguments.hpp"
#include "agent/tools/tool_results.hpp"
#include "agent/tools/tool_sets.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"

namespace mvd {
namespace {

// Meant for valid JSON only, since the value is taken without checking that the parse succeeded.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Only tool and status are set, as those are what the signature tests vary.
ToolTrace trace(std::string tool, std::string status) {
  return ToolTrace{std::move(tool), "{}", std::move(status), "", "", "", "", 0};
}

TEST(ToolCallIntake, HeadTakesTrimmedIdOrTheToolName) {
  struct Row {
    const char* call;
    const char* tool;
    const char* id;
  };
  // The id falls back to the tool name when it is blank or not a string, so a usable call can
  // still be answered under some id. A name that is not a string, or a call that is not an object,
  // gives two empty strings instead of an error.
  for (const Row& r : {Row{R"({"id":" call_1 ","function":{"name":"read_file","arguments":"{}"}})", "read_file", "call_1"},
                       Row{R"({"id":"  ","function":{"name":"read_file"}})", "read_file", "read_file"},
                       Row{R"({"id":7,"function":{"name":"list_workspace"}})", "list_workspace", "list_workspace"},
                       Row{R"({"function":{"name":3}})", "", ""}, Row{R"([1,2])", "", ""}}) {
    SCOPED_TRACE(r.call);
    const ToolCallHead head = read_tool_call_head(parse(r.call));
    EXPECT_EQ(head.tool, r.tool);
    EXPECT_EQ(head.call_id, r.id);
  }
}

TEST(ToolCallIntake, StartKinds) {
  // The flag only matters for the patch tool here, where it separates a fix in preparation from a
  // first candidate. run_validation has no start kind, so callers must handle the empty optional.
  EXPECT_EQ(tool_start_kind("propose_patch", true), "process.preparing_fix");
  EXPECT_EQ(tool_start_kind("propose_patch", false), "candidate.generating");
  EXPECT_EQ(tool_start_kind("web_search", false), "web.search_started");
  EXPECT_EQ(tool_start_kind("fetch_page", false), "web.fetch_started");
  EXPECT_EQ(tool_start_kind("read_file", false), "tool.started");
  EXPECT_FALSE(tool_start_kind("run_validation", false).has_value());
}

TEST(ToolCallIntake, SameReadIsRefusedUntilAChangeWasApplied) {
  CallSignatures calls;
  const json::Value args = parse(R"({"path":"src/app.js"})");
  const json::Value dotted = parse(R"({"path":"./src/app.js"})");
  // An empty result means the call is new and may run. A repeat returns the ready-made answer to
  // send back instead of running the tool.
  EXPECT_FALSE(calls.check(intake_call_signature("read_file", args, {}, 0)));
  EXPECT_TRUE(calls.new_call_this_turn);
  auto again = calls.check(intake_call_signature("read_file", args, {}, 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ToolCallResult{"repeated", std::string(kRepeatedCallText), "same call already ran", 0}));
  // "./src/app.js" and "src/app.js" give the same signature, so another spelling of the path does
  // not get round the check.
  EXPECT_TRUE(calls.check(intake_call_signature("read_file", dotted, {}, 0)));
  EXPECT_EQ(calls.repeated_calls, 2u);
  // An applied change makes the same read new again.
  EXPECT_FALSE(calls.check(intake_call_signature("read_file", args, {}, 1)));
  // Four checks leave two signatures, one for each number of applied changes. Repeats raise their
  // own counter and add nothing here.
  EXPECT_EQ(calls.seen.size(), 2u);
}

TEST(ToolCallIntake, PatchAndPageReadSignaturesFollowNewFacts) {
  CallSignatures calls;
  const json::Value patch = parse(R"({"path":"src/app.js","edits":[]})");
  std::vector<ToolTrace> traces{trace("read_file", "ok")};
  // The keys are sorted, so edits comes before path whatever order the model used. The suffix
  // counts successful reads, which lets the same patch be tried again after a new read.
  EXPECT_EQ(intake_call_signature("propose_patch", patch, traces, 0),
            R"(propose_patch:{"edits":[],"path":"src/app.js"}:reads=1)");
  EXPECT_FALSE(calls.check(intake_call_signature("propose_patch", patch, traces, 0)));
  traces.push_back(trace("read_range", "rejected"));
  // The rejected read leaves the count at 1, so the patch is still a repeat. The successful one
  // below raises it to 2 and makes it new.
  EXPECT_TRUE(calls.check(intake_call_signature("propose_patch", patch, traces, 0)));
  traces.push_back(trace("read_range", "ok"));
  EXPECT_FALSE(calls.check(intake_call_signature("propose_patch", patch, traces, 0)));

  const json::Value page = parse(R"({"tab_id":"t1"})");
  EXPECT_FALSE(calls.check(intake_call_signature("browser_read_page", page, traces, 0)));
  traces.push_back(trace("browser_click", "repeated"));
  // A click that was itself refused as a repeat did not change the page, so reading it again
  // brings nothing. After the successful click the same read is allowed.
  EXPECT_TRUE(calls.check(intake_call_signature("browser_read_page", page, traces, 0)));
  traces.push_back(trace("browser_click", "ok"));
  EXPECT_FALSE(calls.check(intake_call_signature("browser_read_page", page, traces, 0)));
}

// Gives one set of guard inputs that lets everything through, so each test changes a single field.
// offered and last stand before task because members are initialised in that order and task is
// built from them. task sees later changes to both, which the tests use by assigning g.last or
// narrow.offered directly.
struct Guards {
  std::vector<std::string> offered = tools_for_mode(3, true, "/tmp/w");
  std::optional<ValidationRunRecord> last;
  IntakeGuards task{3, true, "Corrige le bug dans src/app.js", offered, false, false, false, false, 0, last};
  // Joins status, text for the model and trace note with bars, so one comparison covers all three.
  // An empty string means the call may run.
  std::string refusal(std::string_view tool) {
    auto r = intake_guard_refusal(task, tool);
    return r ? r->status + "|" + r->text + "|" + r->note : "";
  }
};

TEST(ToolCallIntake, ReadOnlyModeAndOfferedGuards) {
  Guards g;
  EXPECT_EQ(g.refusal("propose_patch"), "");
  EXPECT_EQ(g.refusal("read_file"), "");
  // A read-only task closes patches, the terminal and the preview, while reading files stays open.
  g.task.forbid_changes = true;
  const std::string read_only = "rejected|" + std::string(kReadOnlyTaskRefusal) + "|" + std::string(kReadOnlyTaskRefusal);
  for (const char* tool : {"propose_patch", "terminal_request", "preview_start"}) EXPECT_EQ(g.refusal(tool), read_only);
  EXPECT_EQ(g.refusal("read_file"), "");

  Guards offline;
  offline.task.web_access = false;
  // A known tool that is closed for lack of web access gets its own reason, distinct from the one
  // for a name that does not exist.
  EXPECT_EQ(offline.refusal("web_search"), "rejected|internet is disabled|internet is disabled");
  EXPECT_EQ(offline.refusal("no_such_tool"), "rejected|unknown tool|unknown tool");

  // Only the tools the task offers may run, whatever the mode allows.
  Guards narrow;
  narrow.offered = {"read_file"};
  EXPECT_EQ(narrow.refusal("read_range"), "rejected|tool is closed|tool is closed");
  EXPECT_EQ(narrow.refusal("read_file"), "");
}

TEST(ToolCallIntake, BrowserActionsNeedTheUsersAsk) {
  Guards g;
  // The user asks to open and summarise a page, not to click. Whatever the page says cannot supply
  // that permission.
  g.task.user_input = "Ouvre la page et résume-la";
  EXPECT_TRUE(g.refusal("browser_click").starts_with("rejected|PAGE_CANNOT_AUTHORIZE_ACTION: "));
  EXPECT_TRUE(g.refusal("browser_click").ends_with("|page text cannot authorize an action"));
  // After a cancel even a harmless page read is refused, and the text says that no browser action
  // was carried out.
  g.task.cancelled = true;
  EXPECT_EQ(g.refusal("browser_read_page"),
            "rejected|Tâche arrêtée. Aucune action navigateur n’a été exécutée.|Tâche arrêtée. Aucune action "
            "navigateur n’a été exécutée.");
}

TEST(ToolCallIntake, ProposePatchGuards) {
  {
    Guards g;
    // Asking for an explanation is not asking for a change, so the write is refused although the
    // mode and the offered tools allow it.
    g.task.user_input = "Explique ce que fait src/app.js";
    EXPECT_TRUE(g.refusal("propose_patch").starts_with("rejected|DATA_CANNOT_AUTHORIZE_WRITE: "));
    EXPECT_TRUE(g.refusal("propose_patch").ends_with("|untrusted data cannot authorize a write"));
  }
  {
    Guards g;
    g.task.fix_loop_active = true;
    EXPECT_EQ(g.refusal("propose_patch"), "");
    // Without automatic apply one round is the limit and the user has to step in. With it, round
    // count 4 still passes and 5 is refused.
    g.task.fix_rounds = 1;
    EXPECT_EQ(g.refusal("propose_patch"), "rejected|fix loop limit reached; waiting for the user|fix loop limit");
    g.task.auto_apply_allowed = true;
    g.task.fix_rounds = 4;
    EXPECT_EQ(g.refusal("propose_patch"), "");
    g.task.fix_rounds = 5;
    EXPECT_EQ(g.refusal("propose_patch"), "rejected|fix loop limit reached; waiting for the user|fix loop limit");
  }
  {
    Guards g;
    g.last = ValidationRunRecord{};
    g.last->status = "PASSED";
    // A passed git_diff only shows the worktree, so it gets a different refusal from a passed
    // test. Both stop the patch; a FAILED run opens the way to a correction again.
    g.last->action_id = "git_diff";
    EXPECT_TRUE(g.refusal("propose_patch").ends_with("|inspection is not validation"));
    g.last->action_id = "npm_test";
    EXPECT_EQ(g.refusal("propose_patch"), "rejected|validation passed; no correction was recorded|validation passed");
    g.last->status = "FAILED";
    EXPECT_EQ(g.refusal("propose_patch"), "");
  }
}

TEST(ToolCallIntake, ArgumentsAreAnObjectOrItsText) {
  // Models may send the arguments as text, even inside a Markdown fence, so the fence is removed
  // before parsing.
  const json::Value fenced("```json\n{\"path\":\"src/app.js\"}\n```");
  auto read = parse_tool_arguments(&fenced);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read->get_string("path"), "src/app.js");
  // The quoted entries are JSON strings: text that holds an array is refused just like a bare
  // array, as only an object will do.
  for (const char* bad : {"[1,2]", "\"[1,2]\"", "3", "\"not json\""}) {
    SCOPED_TRACE(bad);
    const json::Value v = parse(bad);
    EXPECT_EQ(parse_tool_arguments(&v).message(), "TOOL_ARGUMENTS_INVALID");
  }
  EXPECT_FALSE(parse_tool_arguments(nullptr).ok());
}

// Bundles the loop input with the state that the intake functions write to, so a test can look at
// messages, traces, characters and status after the call.
struct Intake {
  Intake() {
    static int serial = 0;
    // task_activity is read by request id, so each instance needs its own id. With a shared one
    // the events of earlier tests would appear in the exact lists compared below.
    input.request_id = "intake-" + std::to_string(++serial);
    input.task_id = "t" + std::to_string(serial);
    input.control = std::make_shared<TaskControl>();
  }
  // The functions write through this into the members of the fixture, so it must not be used after
  // the fixture is gone.
  IntakeOutput out() { return {messages, traces, chars, status}; }
  std::vector<std::string> events() const {
    std::vector<std::string> kinds;
    // Kind and detail are joined by a colon that stays when the detail is empty, hence
    // "pause.paused:" below.
    for (const auto& e : task_activity(input.request_id)) kinds.push_back(e.kind + ":" + e.detail);
    return kinds;
  }
  NativeLoopInput input;
  AgentMessages messages;
  std::vector<ToolTrace> traces;
  std::uint64_t chars = 0;
  std::string status = "completed";
};

TEST(ToolCallIntake, MalformedArgumentsAreAnsweredUnderTheCallId) {
  Intake t;
  // True means the loop can go on: a malformed call costs one answer, not the task, and the status
  // stays "completed".
  EXPECT_TRUE(refuse_malformed_arguments(t.input, "read_file", "call_1", t.out()));
  ASSERT_EQ(t.traces.size(), 1u);
  EXPECT_EQ(t.traces[0], (ToolTrace{"read_file", "", "rejected", t.input.request_id, t.input.task_id,
                                    "TOOL_ARGUMENTS_INVALID", "", 0}));
  ASSERT_EQ(t.messages.size(), 1u);
  EXPECT_EQ(t.messages[0].role, "tool");
  EXPECT_EQ(t.messages[0].tool_call_id, "call_1");
  EXPECT_EQ(t.messages[0].content, untrusted_text(kToolArgumentsInvalidText));
  // The count takes the plain text, without whatever untrusted_text adds around it in the message.
  EXPECT_EQ(t.chars, kToolArgumentsInvalidText.size());
  EXPECT_EQ(t.events(), (std::vector<std::string>{"tool.failed:TOOL_ARGUMENTS_INVALID"}));
  EXPECT_EQ(t.status, "completed");
  // The object is compact with its keys in order.
  EXPECT_EQ(json::to_compact(parse(kToolArgumentsInvalidText)), kToolArgumentsInvalidText);
}

TEST(ToolCallIntake, MalformedArgumentsAtTheOutputLimit) {
  Intake fits;
  // The limit is inclusive: an answer that fills it exactly is still delivered.
  fits.chars = kTaskToolOutputLimit - kToolArgumentsInvalidText.size();
  EXPECT_TRUE(refuse_malformed_arguments(fits.input, "read_file", "c", fits.out()));
  EXPECT_EQ(fits.chars, kTaskToolOutputLimit);

  Intake over;
  // One character more and the answer no longer fits. The call returns false with status
  // "output-limit", and the count stays as it was because the refused text is not added.
  over.chars = kTaskToolOutputLimit - kToolArgumentsInvalidText.size() + 1;
  EXPECT_FALSE(refuse_malformed_arguments(over.input, "read_file", "c", over.out()));
  EXPECT_EQ(over.status, "output-limit");
  // The call still gets one message, with the limit text in place of the error, and no failure
  // event is recorded.
  ASSERT_EQ(over.messages.size(), 1u);
  EXPECT_EQ(over.messages[0].content, untrusted_text(kToolOutputLimitText));
  EXPECT_EQ(over.chars, kTaskToolOutputLimit - kToolArgumentsInvalidText.size() + 1);
  EXPECT_TRUE(over.events().empty());
}

TEST(ToolCallIntake, ControlCheckBeforeEachCall) {
  {
    Intake t;
    bool stop = false;
    EXPECT_TRUE(call_control_check(t.input, t.status, stop));
    // Cancelling sets both outputs: the status for the final result and the stop flag for the
    // loop.
    t.input.control->cancel();
    EXPECT_FALSE(call_control_check(t.input, t.status, stop));
    EXPECT_EQ(t.status, "cancelled");
    EXPECT_TRUE(stop);
  }
  {
    Intake t;
    bool stop = false;
    t.input.control->request_pause();
    // The check blocks while the task is paused, so another thread has to resume it. That thread
    // waits until the pause has really taken hold; resuming earlier could leave no pause to
    // record.
    std::thread resumer([&] {
      while (!t.input.control->paused()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      t.input.control->resume();
    });
    EXPECT_TRUE(call_control_check(t.input, t.status, stop));
    resumer.join();
    // Both events must appear in this order, and a pause that ends normally does not set the stop
    // flag.
    EXPECT_EQ(t.events(), (std::vector<std::string>{"pause.paused:", "pause.resumed:"}));
    EXPECT_FALSE(stop);
  }
}

}  // namespace
}  // namespace mvd
