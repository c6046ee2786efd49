// Taking up tool calls: the head of a call, signatures and repeats across a
// task, start kinds and the guards that refuse a call before it runs.
#include "agent/tool_call_intake.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tool_sets.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

// Takes the value without checking for an error, so callers must pass valid JSON.
json::Value parse(std::string_view text) { return json::parse(text).value(); }

// Only the tool and its status matter to the signature tests; the other fields are filler.
ToolTrace trace(std::string tool, std::string status) {
  return ToolTrace{std::move(tool), "{}", std::move(status), "", "", "", "", 0};
}

TEST(ToolCallIntake, HeadTakesTrimmedIdOrTheToolName) {
  struct Row {
    const char* call;
    const char* tool;
    const char* id;
  };
  // An id that is blank after trimming, or not a string, such as 7, falls back to the tool name. A
  // name that is not a string, or a call that is not an object, gives an empty head and no error.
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
  // The flag chooses between two kinds for the same tool: preparing a fix or generating a
  // candidate.
  EXPECT_EQ(tool_start_kind("propose_patch", true), "process.preparing_fix");
  EXPECT_EQ(tool_start_kind("propose_patch", false), "candidate.generating");
  EXPECT_EQ(tool_start_kind("web_search", false), "web.search_started");
  EXPECT_EQ(tool_start_kind("fetch_page", false), "web.fetch_started");
  EXPECT_EQ(tool_start_kind("read_file", false), "tool.started");
  // No value means that this tool has no start kind of its own here.
  EXPECT_FALSE(tool_start_kind("run_validation", false).has_value());
}

TEST(ToolCallIntake, SameReadIsRefusedUntilAChangeWasApplied) {
  CallSignatures calls;
  const json::Value args = parse(R"({"path":"src/app.js"})");
  const json::Value dotted = parse(R"({"path":"./src/app.js"})");
  // The last argument counts applied changes and becomes part of the signature. The first check of
  // a signature records it and returns nothing, which lets the call run.
  EXPECT_FALSE(calls.check(intake_call_signature("read_file", args, {}, 0)));
  EXPECT_TRUE(calls.new_call_this_turn);
  auto again = calls.check(intake_call_signature("read_file", args, {}, 0));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ToolCallResult{"repeated", std::string(kRepeatedCallText), "same call already ran", 0}));
  // The leading ./ is normalised away, so another spelling of the path counts as the second
  // repeat.
  EXPECT_TRUE(calls.check(intake_call_signature("read_file", dotted, {}, 0)));
  EXPECT_EQ(calls.repeated_calls, 2u);
  // An applied change makes the same read new again.
  EXPECT_FALSE(calls.check(intake_call_signature("read_file", args, {}, 1)));
  // Repeats add nothing. The two entries are the same read at change count 0 and at 1.
  EXPECT_EQ(calls.seen.size(), 2u);
}

TEST(ToolCallIntake, PatchAndPageReadSignaturesFollowNewFacts) {
  CallSignatures calls;
  const json::Value patch = parse(R"({"path":"src/app.js","edits":[]})");
  std::vector<ToolTrace> traces{trace("read_file", "ok")};
  // Keys are sorted, so edits comes before path although the call gave them the other way round.
  // The suffix counts successful reads, here one.
  EXPECT_EQ(intake_call_signature("propose_patch", patch, traces, 0),
            R"(propose_patch:{"edits":[],"path":"src/app.js"}:reads=1)");
  EXPECT_FALSE(calls.check(intake_call_signature("propose_patch", patch, traces, 0)));
  // A rejected read brings no new facts: the suffix stays at reads=1 and the patch is a repeat.
  // The successful read added next raises the count and lets the same patch through.
  traces.push_back(trace("read_range", "rejected"));
  EXPECT_TRUE(calls.check(intake_call_signature("propose_patch", patch, traces, 0)));
  traces.push_back(trace("read_range", "ok"));
  EXPECT_FALSE(calls.check(intake_call_signature("propose_patch", patch, traces, 0)));

  const json::Value page = parse(R"({"tab_id":"t1"})");
  EXPECT_FALSE(calls.check(intake_call_signature("browser_read_page", page, traces, 0)));
  // Page reads follow the same idea with browser actions. A repeated click leaves the signature as
  // it was, while a successful one makes the page worth reading again.
  traces.push_back(trace("browser_click", "repeated"));
  EXPECT_TRUE(calls.check(intake_call_signature("browser_read_page", page, traces, 0)));
  traces.push_back(trace("browser_click", "ok"));
  EXPECT_FALSE(calls.check(intake_call_signature("browser_read_page", page, traces, 0)));
}

// The tests change offered and last after construction and expect the guards to notice, so task
// looks at these members and not at copies. Both are declared before task because its initialiser
// uses them.
struct Guards {
  std::vector<std::string> offered = tools_for_mode(3, true, "/tmp/w");
  std::optional<ValidationRunRecord> last;
  IntakeGuards task{3, true, "Corrige le bug dans src/app.js", offered, false, false, false, false, 0, last};
  // Joins status, text and note with bars, so one string comparison checks all three. An empty
  // string means the call may run.
  std::string refusal(std::string_view tool) {
    auto r = intake_guard_refusal(task, tool);
    return r ? r->status + "|" + r->text + "|" + r->note : "";
  }
};

TEST(ToolCallIntake, ReadOnlyModeAndOfferedGuards) {
  Guards g;
  // Allowed because the default user text asks for a bug to be corrected.
  EXPECT_EQ(g.refusal("propose_patch"), "");
  EXPECT_EQ(g.refusal("read_file"), "");
  g.task.forbid_changes = true;
  const std::string read_only = "rejected|" + std::string(kReadOnlyTaskRefusal) + "|" + std::string(kReadOnlyTaskRefusal);
  // Read-only mode covers more than patches: terminal requests and previews are refused as well,
  // while reading stays open.
  for (const char* tool : {"propose_patch", "terminal_request", "preview_start"}) EXPECT_EQ(g.refusal(tool), read_only);
  EXPECT_EQ(g.refusal("read_file"), "");

  Guards offline;
  offline.task.web_access = false;
  EXPECT_EQ(offline.refusal("web_search"), "rejected|internet is disabled|internet is disabled");
  // A name that no tool has is reported as unknown, while a real tool that is not offered is
  // reported as closed.
  EXPECT_EQ(offline.refusal("no_such_tool"), "rejected|unknown tool|unknown tool");

  // Only the tools the task offers may run, whatever the mode allows.
  Guards narrow;
  narrow.offered = {"read_file"};
  EXPECT_EQ(narrow.refusal("read_range"), "rejected|tool is closed|tool is closed");
  EXPECT_EQ(narrow.refusal("read_file"), "");
}

TEST(ToolCallIntake, BrowserActionsNeedTheUsersAsk) {
  Guards g;
  // The user asks to open and summarise the page, which does not ask for a click.
  g.task.user_input = "Ouvre la page et résume-la";
  EXPECT_TRUE(g.refusal("browser_click").starts_with("rejected|PAGE_CANNOT_AUTHORIZE_ACTION: "));
  EXPECT_TRUE(g.refusal("browser_click").ends_with("|page text cannot authorize an action"));
  // Once the task is cancelled, even reading a page is refused.
  g.task.cancelled = true;
  EXPECT_EQ(g.refusal("browser_read_page"),
            "rejected|Tâche arrêtée. Aucune action navigateur n’a été exécutée.|Tâche arrêtée. Aucune action "
            "navigateur n’a été exécutée.");
}

TEST(ToolCallIntake, ProposePatchGuards) {
  {
    Guards g;
    // Asking for an explanation does not authorise a write, although the text names a file.
    g.task.user_input = "Explique ce que fait src/app.js";
    EXPECT_TRUE(g.refusal("propose_patch").starts_with("rejected|DATA_CANNOT_AUTHORIZE_WRITE: "));
    EXPECT_TRUE(g.refusal("propose_patch").ends_with("|untrusted data cannot authorize a write"));
  }
  {
    Guards g;
    g.task.fix_loop_active = true;
    EXPECT_EQ(g.refusal("propose_patch"), "");
    // Without automatic apply the loop allows one round: a patch passes at 0 rounds and is refused
    // at 1. With it the limit is five, so 4 passes and 5 is refused.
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
    // A passing git_diff only shows the changes and proves nothing about them, so it is refused
    // with a note of its own.
    g.last->action_id = "git_diff";
    EXPECT_TRUE(g.refusal("propose_patch").ends_with("|inspection is not validation"));
    // A real validation that passed leaves nothing to correct, so a further patch is refused. Once
    // the last status is FAILED, patches are open again.
    g.last->action_id = "npm_test";
    EXPECT_EQ(g.refusal("propose_patch"), "rejected|validation passed; no correction was recorded|validation passed");
    g.last->status = "FAILED";
    EXPECT_EQ(g.refusal("propose_patch"), "");
  }
}

}  // namespace
}  // namespace mvd
