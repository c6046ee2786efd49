// The end step of an agent task against a real checkpoint folder and the
// process-wide activity log.
#include "agent/loop/task_end.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_checkpoints.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Each test builds an input and an outcome, passes them to record_native_task_end, and then looks
// at three places: the returned end, the activity events and the checkpoint on disk. The activity
// log is shared by the whole process, so events are looked up by request id, which input() derives
// from the task id; tests must therefore use task ids of their own.
class TaskEnd : public ::testing::Test {
 protected:
  // The constructor body runs after the members below are built, so data already has its path
  // here. The folder "cp" is not created by the fixture.
  TaskEnd() { env.set("MVD_DATA_DIR", data.path().string()).set("MVD_CHECKPOINT_DIR", folder().string()); }
  fs::path folder() const { return data.path() / "cp"; }

  NativeLoopInput input(const std::string& task_id) const {
    NativeLoopInput in;
    in.request_id = "req-" + task_id;
    in.task_id = task_id;
    in.workspace = work.path().string();
    in.model = "qwen-coder";
    in.user_input = "Modifie src/a.js";
    in.autonomy = "task_grant";
    return in;
  }
  static ToolTrace trace(const std::string& tool, const std::string& status) {
    return ToolTrace{tool, R"({"path":"src/a.js"})", status, "", "", "", "", 0};
  }
  // The hash is optional because a change may have none, and applied can be set to false; both
  // cases must leave no record in a checkpoint.
  static TaskChangeSet applied_set(std::uint32_t cycle, std::vector<std::pair<std::string, OptionalHash>> files,
                                   bool applied = true) {
    TaskChangeSet set;
    set.applied = applied;
    set.cycle = cycle;
    for (auto& [path, hash] : files) set.files.push_back(TaskFileChange{.relative_path = path, .after_hash = hash});
    return set;
  }

  test::TempDir data;
  test::TempDir work;
  test::ScopedEnv env;
};

TEST_F(TaskEnd, StopCodesGiveEndStatesAndCheckpoints) {
  struct Case {
    std::string code, state, checkpoint;
  };
  // In the last column "interrupted" means a checkpoint is saved with the code as its stop reason,
  // and "done" means none is left. The two do not follow from the state: model-error and
  // not-started are both failed, yet only the first leaves a checkpoint. Codes are matched
  // exactly, so "Cancelled" and the empty code end as blocked like any code without a rule of its
  // own.
  const Case cases[] = {{"cancelled", "task.cancelled", "interrupted"},
                        {"completed", "task.completed", "done"},
                        {"candidate", "task.completed", "done"},
                        {"not-started", "task.failed", "done"},
                        {"model-error", "task.failed", "interrupted"},
                        {"generation_limit", "task.failed", "interrupted"},
                        {"generation_timeout", "task.failed", "interrupted"},
                        {"no-progress", "task.intervention", "interrupted"},
                        {"terminal-approval", "task.intervention", "interrupted"},
                        {"dependency-script", "task.intervention", "interrupted"},
                        {"DEPENDENCY_ARCHITECTURE_INCOMPATIBLE", "task.intervention", "interrupted"},
                        {"DEPENDENCY_APPROVAL_REQUIRED", "task.blocked", "interrupted"},
                        {"Cancelled", "task.blocked", "interrupted"},
                        {"budget", "task.blocked", "interrupted"},
                        {"output-limit", "task.blocked", "interrupted"},
                        {"", "task.blocked", "interrupted"}};
  int n = 0;
  for (const Case& c : cases) {
    // A task id for each case, task-0 to task-15, so that a checkpoint or event from an earlier
    // row cannot satisfy a later one.
    const std::string task = "task-" + std::to_string(n++);
    const NativeLoopInput in = input(task);
    // With a start event in the log, an end step that recorded nothing would leave task.started as
    // the last event and fail the check on its kind.
    record_task_activity(in.request_id, task, "task.started", "");
    NativeTaskOutcome out;
    out.status = c.code;
    // The outcome is moved in, so the checks below compare with the code from the table.
    const NativeTaskEnd end = record_native_task_end(in, std::move(out));
    EXPECT_EQ(end.status, c.code);
    EXPECT_EQ(end.cancellation, c.code == "cancelled" ? "cancelled" : "none") << c.code;

    const auto events = task_activity(in.request_id);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, c.state) << c.code;
    EXPECT_EQ(events.back().detail, "");

    auto saved = read_task_checkpoint(task);
    if (c.checkpoint == "done") {
      EXPECT_FALSE(saved.ok()) << c.code;
    } else {
      ASSERT_TRUE(saved.ok()) << c.code;
      EXPECT_EQ(saved.value().stopped, c.code);
      EXPECT_EQ(saved.value().status, "interrupted");
    }
  }
}

TEST_F(TaskEnd, InterruptedTaskSavesWhatItDid) {
  const NativeLoopInput in = input("t-int");
  NativeTaskOutcome out;
  out.status = "budget";
  out.answer = "Réponse";
  out.tool_use = "CALLED";
  out.verification = "APPLIED";
  out.turns_used = 7;
  out.applied_any = true;
  out.structural_authorization_required = true;
  // Two rejected calls are among the traces, and one tool appears twice; the checkpoint lists
  // every call by name, in order, whatever its status.
  out.tool_traces = {trace("read_file", "rejected"), trace("read_file", "ok"), trace("read_range", "rejected")};
  // Three ways a change set is treated: src/a.js is in cycles 1 and 3, so hash 22 replaces 11;
  // src/b.js has no hash; src/c.js belongs to a set that was not applied. One record remains.
  out.auto_applied_changes = {applied_set(1, {{"src/a.js", ContentHash{11}}, {"src/b.js", std::nullopt}}),
                              applied_set(2, {{"src/c.js", ContentHash{33}}}, false),
                              applied_set(3, {{"src/a.js", ContentHash{22}}})};
  ValidationRunRecord run;
  run.action_id = "npm_test";
  run.status = "FAILED";
  out.validation_runs = {run, run};
  out.last_validation = run;
  const NativeTaskEnd end = record_native_task_end(in, std::move(out));

  auto saved = read_task_checkpoint("t-int");
  ASSERT_TRUE(saved.ok()) << saved.message();
  const TaskCheckpoint& c = saved.value();
  EXPECT_EQ(c.request_id, "req-t-int");
  EXPECT_EQ(c.workspace, in.workspace);
  EXPECT_EQ(c.objective, "Modifie src/a.js");
  EXPECT_EQ(c.model, "qwen-coder");
  // This value comes from the end step, as the input sets no provider.
  EXPECT_EQ(c.provider, "agent");
  EXPECT_EQ(c.completed_tools, (std::vector<std::string>{"read_file", "read_file", "read_range"}));
  EXPECT_EQ(c.validations, (std::vector<std::string>{"npm_test", "npm_test"}));
  // One record per file, with the later set's checksum; no hash, no record.
  EXPECT_EQ(c.applied_files, (std::vector<AppliedFile>{{in.workspace + "/src/a.js", 22}}));

  EXPECT_EQ(end.answer, "Réponse");
  EXPECT_EQ(end.tool_traces.size(), 3u);
  EXPECT_EQ(end.tool_use, "CALLED");
  EXPECT_EQ(end.model, "qwen-coder");
  EXPECT_EQ(end.request_id, "req-t-int");
  EXPECT_EQ(end.task_id, "t-int");
  EXPECT_EQ(end.verification, "APPLIED");
  EXPECT_EQ(end.auto_applied_changes.size(), 3u);
  EXPECT_EQ(end.validation_runs.size(), 2u);
  EXPECT_EQ(end.autonomy, "task_grant");
  EXPECT_EQ(end.last_validation, run);
  EXPECT_EQ(end.turns_used, 7u);
  // The test sets none of these token values; they are what an outcome left at its defaults ends
  // with.
  EXPECT_EQ(end.last_max_tokens, 1024u);
  EXPECT_EQ(end.last_prompt_tokens, 0u);
  EXPECT_FALSE(end.completion_tokens_reported);
  EXPECT_TRUE(end.applied_any);
  // The two authorization flags are carried separately: the outcome set the structural one, and
  // the other must not follow it.
  EXPECT_FALSE(end.authorization_required);
  EXPECT_TRUE(end.structural_authorization_required);
}

TEST_F(TaskEnd, DoneRemovesAStaleCheckpoint) {
  NativeTaskOutcome first;
  first.status = "generation_timeout";
  record_native_task_end(input("t-again"), std::move(first));
  // The checkpoint has to be there first, or the last check would pass without anything having
  // been removed.
  ASSERT_TRUE(read_task_checkpoint("t-again").ok());
  ASSERT_TRUE(fs::exists(*task_checkpoint_path("t-again")));

  NativeTaskOutcome second;
  second.status = "completed";
  record_native_task_end(input("t-again"), std::move(second));
  EXPECT_FALSE(fs::exists(*task_checkpoint_path("t-again")));
}

// A resumed run has a task id of its own: once it ran, the checkpoint it
// resumed is no longer listed, however it ended; one that never started
// leaves it to be resumed again.
TEST_F(TaskEnd, ResumedRunSpendsTheCheckpointItResumed) {
  struct Case {
    std::string code;
    bool old_kept, own_saved;
  };
  // A completed run drops the old checkpoint and saves none. A cancelled one drops it too but
  // saves its own, so one task remains to resume. One that never started must keep the old one, or
  // the work could no longer be resumed.
  const Case cases[] = {{"completed", false, false}, {"cancelled", false, true}, {"not-started", true, false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string old = "t-old-" + std::to_string(n);
    const std::string fresh = "t-new-" + std::to_string(n++);
    NativeTaskOutcome stopped;
    stopped.status = "cancelled";
    record_native_task_end(input(old), std::move(stopped));
    ASSERT_TRUE(read_task_checkpoint(old).ok());

    NativeLoopInput resumed = input(fresh);
    // The spaces around the id and the second line are there on purpose: the id must be taken from
    // the first line and trimmed, giving "t-old-0" in the first case.
    resumed.user_input = "MVD-REPRISE:  " + old + " \nObjectif : Modifie src/a.js";
    NativeTaskOutcome out;
    out.status = c.code;
    record_native_task_end(resumed, std::move(out));
    EXPECT_EQ(read_task_checkpoint(old).ok(), c.old_kept) << c.code;
    EXPECT_EQ(read_task_checkpoint(fresh).ok(), c.own_saved) << c.code;
    std::vector<std::string> listed;
    for (const TaskCheckpoint& cp : interrupted_agent_tasks()) listed.push_back(cp.task_id);
    // The list may hold checkpoints from the earlier rows, such as the one of the cancelled run,
    // so the test looks for this id instead of comparing the whole list.
    EXPECT_EQ(std::find(listed.begin(), listed.end(), old) != listed.end(), c.old_kept) << c.code;
  }
}

TEST_F(TaskEnd, UnwritableFolderChangesNothing) {
  // A regular file stands where a parent folder is needed, so "blocker/cp" cannot be created. This
  // fails for any user, while removed write permissions would not stop an administrator.
  work.write("blocker", "x");
  // A second scope over the fixture's variable; being local, it ends before the fixture's own env
  // does.
  test::ScopedEnv blocked;
  blocked.set("MVD_CHECKPOINT_DIR", (work.path() / "blocker" / "cp").string());
  NativeTaskOutcome out;
  out.status = "budget";
  out.answer = "a";
  // The code budget would normally save a checkpoint, so the failed save is really reached. It
  // must cost the user neither the answer nor the end event.
  const NativeTaskEnd end = record_native_task_end(input("t-blocked"), std::move(out));
  EXPECT_EQ(end.answer, "a");
  EXPECT_EQ(task_activity("req-t-blocked").back().kind, "task.blocked");
}

}  // namespace
}  // namespace mvd
