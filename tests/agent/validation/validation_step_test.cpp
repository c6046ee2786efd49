// The run_validation step: real runs on the run time's blocking pool (git
// in a private repository, fake build tools on a private PATH), the fix loop
// and the stops of an authorized task, cancel during a run, and a task that
// resumes after a time-out.
#include "agent/validation/validation_step.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/tasks/task_checkpoints.hpp"
#include "agent/tools/result_texts.hpp"
#include "app/task_control.hpp"
#include "records/json/parse.hpp"
#include "support/json_args.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using test::args;
using test::next_id;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Holds the turn's state that a validation step reads and updates, so a test can set it, run steps
// and look at the outcome. A new fixture object is made for each test, so counters, runs and flags
// start afresh, while several steps within one test build on each other.
class ValidationStep : public ::testing::Test {
 protected:
  // The data directory is pointed at a temporary one, and the two other variables are cleared so
  // that values from the caller's environment cannot affect the test. The workspace path is made
  // canonical because a temporary directory may be reached through a link. Fresh ids keep one
  // test's records apart from another's.
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.path().string()).unset("MVD_APPLY_SANDBOX").unset("MVD_CHECKPOINT_DIR");
    ws = fs::canonical(work.path());
    input.workspace = ws.string();
    input.request_id = next_id("validation-step-req-");
    input.task_id = next_id("validation-step-task-");
    input.user_input = "Lance les tests et corrige";
    input.control = std::make_shared<TaskControl>();
  }
  // A fake tool alone on PATH.
  void tool(const std::string& name, const std::string& body) {
    // Writes the body as an executable shell script under the given name. A second call with
    // another name adds a script beside the first.
    const fs::path bin = data / "bin";
    fs::create_directories(bin);
    test::write_file(bin / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin / name, fs::perms::owner_all);
    // PATH is replaced, not extended, so a real cmake on the machine cannot be picked up. For the
    // same reason the scripts use shell built-ins or absolute paths.
    env.set("PATH", bin.string());
  }
  void cmake_project() {
    test::write_file(ws / "CMakeLists.txt", "project(p)\n");
    fs::create_directories(ws / "build");
  }
  ValidationStepView view() {
    // The view is tied to the fixture's fields, so what a step changes is visible there
    // afterwards. Each step gets a new view, yet counts and the last failure carry over because
    // they live in the fixture.
    return ValidationStepView{.input = input,
                              .auto_apply_allowed = auto_apply,
                              .forbid_changes = forbid_changes,
                              .auto_applied_count = auto_applied_count,
                              .auto_applied_files = auto_applied_files,
                              .fix_loop_active = fix_loop_active,
                              .validation_rounds = validation_rounds,
                              .last_failure_hash = last_failure_hash,
                              .validation_runs = runs,
                              .last_validation = last_validation,
                              .status = status,
                              .turn_stop = turn_stop};
  }
  ToolCallResult step(const std::string& action) {
    // The action is pasted into the JSON without escaping, so it must hold no quotes or
    // backslashes.
    return run_validation_step(args(R"({"action":")" + action + R"("})"), view(), runner);
  }
  // The first line of the model's text: the run record.
  static json::Value record_of(const ToolCallResult& r) {
    // The text after the first newline is an instruction, not JSON, and must be cut off before
    // parsing. A failed parse is reported and gives a default value, since an ASSERT cannot be
    // used in a function that returns one.
    auto v = json::parse(r.text.substr(0, r.text.find('\n')));
    EXPECT_TRUE(v.ok()) << r.text;
    return v.ok() ? std::move(v).value() : json::Value();
  }

  test::TempDir data, work;
  test::ScopedEnv env;
  fs::path ws;
  RunTime run_time;
  // Must stay declared after run_time: members are initialised in declaration order and destroyed
  // in reverse, so the runner is built from a live run time and goes away before it.
  ValidationRunner runner = blocking_pool_runner(run_time);
  NativeLoopInput input;
  bool auto_apply = false, forbid_changes = false, fix_loop_active = false, turn_stop = false;
  std::uint32_t auto_applied_count = 0, auto_applied_files = 0, validation_rounds = 0;
  // Compared with the next failure of an authorized task; an equal value means that the last fix
  // changed nothing.
  std::optional<std::uint64_t> last_failure_hash;
  std::vector<ValidationRunRecord> runs;
  std::optional<ValidationRunRecord> last_validation;
  // A normal turn keeps this value; a step overwrites it only when the task has to stop.
  std::string status = "completed";
};

TEST_F(ValidationStep, RealGitStatusRunsOffTheCallersThread) {
  // This test does not call tool(), so PATH is unchanged and the real git is found.
  const auto git = find_program_on_path("git");
  ASSERT_TRUE(git);
  ASSERT_EQ(run_controlled_command(*git, {"init", "-q"}, ws, 30s, nullptr).status, "PASSED");
  test::write_file(ws / "a.txt", "a\n");

  std::thread::id job_thread;
  const ValidationRunner watched = [&](ValidationJob job) {
    // The job is moved into a shared pointer so that the wrapping lambda stays copyable. The
    // captures by reference hold because the runner returns only once the job has finished.
    return runner([&, job = std::make_shared<ValidationJob>(std::move(job))] {
      job_thread = std::this_thread::get_id();
      return (*job)();
    });
  };
  // The spaces around the action are trimmed: the record below names it "git_status".
  const ToolCallResult r = run_validation_step(args(R"({"action":" git_status "})"), view(), watched);
  EXPECT_NE(job_thread, std::this_thread::get_id());
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.note, "PASSED");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].stdout_excerpt, "?? a.txt\n");
  EXPECT_EQ(r.text, runs[0].to_json() + "\n" + validation_result_instruction(runs[0]));
  const json::Value record = record_of(r);
  EXPECT_EQ(*record.get_string("action_id"), "git_status");
  EXPECT_EQ(*record.get_string("request_id"), input.request_id);
  EXPECT_EQ(*record.get_string("task_id"), input.task_id);
  EXPECT_EQ(last_validation, runs[0]);
  EXPECT_FALSE(fix_loop_active);
  EXPECT_EQ(validation_rounds, 0u);  // counted only for authorized tasks
  EXPECT_EQ(status, "completed");
}

TEST_F(ValidationStep, RefusedArgumentsRunNothing) {
  int calls = 0;
  const ValidationRunner counting = [&](ValidationJob job) {
    ++calls;
    return runner(std::move(job));
  };
  // The three forms fail for different reasons: a space in the action, an extra key beside it, and
  // a value that is not an object. All get the same answer, and the fourth field of the result is
  // 0.
  for (const char* bad : {R"({"action":"cargo test"})", R"({"action":"git_status","cwd":"/"})", R"("git_status")"}) {
    const ToolCallResult r = run_validation_step(args(bad), view(), counting);
    EXPECT_EQ(r, (ToolCallResult{"rejected", "arbitrary command rejected", "arbitrary command rejected", 0})) << bad;
  }
  // A well-formed id that is not offered gets a different text from malformed arguments, but it
  // does not reach the runner either.
  EXPECT_EQ(step("git_push").text, "action unavailable");
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(runs.empty());
  EXPECT_FALSE(last_validation);
}

TEST_F(ValidationStep, FailuresOfAnAuthorizedTaskDriveTheFixLoopAndRepeatsStop) {
  cmake_project();
  // The message is the same on each run, which the repeat check further down relies on. Its single
  // error line gives the error_count of 1.
  tool("cmake", "echo 'main.c:3: error: x undeclared' >&2; exit 2");
  auto_apply = true;
  ToolCallResult r = step("cmake_build");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.note, "FAILED");
  EXPECT_TRUE(fix_loop_active);
  EXPECT_EQ(validation_rounds, 1u);
  EXPECT_EQ(r.text, runs.back().to_json() + "\n" + std::string(kAuthorizedFailedText));
  EXPECT_EQ(*record_of(r).get("error_count"), json::Value(1));
  EXPECT_EQ(status, "completed");
  EXPECT_FALSE(turn_stop);

  // The same failure again: no progress.
  r = step("cmake_build");
  // The second run really takes place, hence two records; only then is its failure found equal to
  // the first and the turn stopped.
  EXPECT_EQ(status, "no-progress");
  EXPECT_TRUE(turn_stop);
  EXPECT_EQ(runs.size(), 2u);
}

TEST_F(ValidationStep, InstructionsOfAFailureByTask) {
  cmake_project();
  // $$ is the shell's process id, so two runs do not print the same error and the authorized steps
  // at the end do not count as a repeat.
  tool("cmake", "echo \"error: $$\" >&2; exit 1");  // a new stderr each run
  forbid_changes = true;
  // The step runs before the argument of substr is evaluated, so runs.back() is the new record.
  // Skipping its JSON and the one newline leaves just the instruction.
  EXPECT_EQ(step("cmake_build").text.substr(runs.back().to_json().size() + 1), kDiagnosisOnlyFailedText);
  forbid_changes = false;
  EXPECT_EQ(step("cmake_build").text.substr(runs.back().to_json().size() + 1),
            validation_result_instruction(runs.back()));
  EXPECT_FALSE(last_failure_hash);  // only authorized tasks compare failures
  auto_apply = true;
  step("cmake_build");
  step("cmake_build");
  EXPECT_TRUE(last_failure_hash);
  EXPECT_EQ(status, "completed") << "different failures are progress";
}

TEST_F(ValidationStep, TheSixthResultOfAnAuthorizedTaskStopsEvenWhenItPasses) {
  cmake_project();
  tool("cmake", "echo built");
  auto_apply = true;
  // Five passing results bring the count to 5 and the task goes on; the next one makes it 6 and
  // ends it with "limit", although that result is itself "ok".
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(step("cmake_build").status, "ok");
    EXPECT_EQ(status, "completed") << i;
  }
  EXPECT_EQ(step("cmake_build").status, "ok");
  EXPECT_EQ(validation_rounds, 6u);
  EXPECT_EQ(status, "limit");
  EXPECT_TRUE(turn_stop);

  // Applied-change limits stop at the next result too.
  status = "completed";
  turn_stop = false;
  // With the round count back at zero, the next step brings it only to 1, so the stop that follows
  // can come only from the 30 applied files.
  validation_rounds = 0;
  auto_applied_files = 30;
  step("cmake_build");
  EXPECT_EQ(status, "limit");
}

TEST_F(ValidationStep, ACancelDuringTheRunEndsItAndTheTask) {
  cmake_project();
  // exec puts sleep in place of the shell, so the process that was started is the one to end, with
  // no child left running behind it.
  tool("cmake", "exec /bin/sleep 60");
  // The thread holds its own copy of the shared control pointer. The delay gives the step time to
  // start the process, which the last check needs.
  std::thread canceller([control = input.control] {
    std::this_thread::sleep_for(300ms);
    control->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const ToolCallResult r = step("cmake_build");
  canceller.join();
  // The script would sleep for 60 seconds, so finishing within 20 shows that the cancel ended it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(r.status, "cancelled");
  EXPECT_EQ(r.note, "CANCELLED");
  EXPECT_EQ(status, "cancelled");
  EXPECT_TRUE(turn_stop);
  // Stops here if no record was stored, since the next lines dereference it. A cancelled run
  // leaves a record like a finished one.
  ASSERT_TRUE(last_validation);
  EXPECT_TRUE(last_validation->cancelled);
  EXPECT_TRUE(last_validation->process_started);
}

TEST_F(ValidationStep, AResumedTaskKeepsTheResultOfAnActionThatAlreadyRan) {
  TaskCheckpoint checkpoint;
  checkpoint.request_id = "earlier-req";
  checkpoint.task_id = "earlier-task";
  checkpoint.workspace = ws.string();
  checkpoint.stopped = "generation_timeout";
  // Names the action as already run in the earlier task; git_status is not listed, which is why it
  // may run at the end.
  checkpoint.validations = {"cmake_build"};
  checkpoint.status = "interrupted";
  ASSERT_TRUE(save_task_checkpoint(checkpoint).ok());
  // The id on the first line must equal the checkpoint's task_id, as it links this request to the
  // saved task.
  input.user_input = "MVD-REPRISE: earlier-task\nObjectif : corriger le build";
  cmake_project();
  tool("cmake", "echo built");

  const ToolCallResult r = step("cmake_build");
  EXPECT_EQ(r, (ToolCallResult{"rejected", std::string(kTimeoutResultKeptText), "timeout result kept", 0}));
  // The cmake script would have passed, so an empty list shows that the step was refused before
  // anything started.
  EXPECT_TRUE(runs.empty());
  // An action the interrupted run did not finish runs.
  fs::create_directories(ws / ".git");
  tool("git", "echo clean");
  EXPECT_EQ(step("git_status").status, "ok");
  EXPECT_EQ(runs.size(), 1u);
}

TEST_F(ValidationStep, TheTasksRunTimeRunsTheJobElseTheCallersThread) {
  auto thread_of = [](const ValidationRunner& r) {
    std::thread::id id;
    // The id is read right after the call, so this helper works only with runners that wait for
    // their job. The job returns an empty record because only its thread matters.
    r([&] {
      id = std::this_thread::get_id();
      return ValidationRunRecord{};
    });
    return id;
  };
  input.run_time = &run_time;
  EXPECT_NE(thread_of(validation_runner_for(input)), std::this_thread::get_id());
  // Without a run time there is no pool to hand the job to, so it runs in place and both ids are
  // equal.
  input.run_time = nullptr;
  EXPECT_EQ(thread_of(validation_runner_for(input)), std::this_thread::get_id());
}

TEST_F(ValidationStep, AJobThatGaveNoRecordFallsBackToAnUnavailableOne) {
  // The pool reports a job that threw as giving nothing.
  EXPECT_FALSE(runner([]() -> ValidationRunRecord { throw std::runtime_error("boom"); }));

  fs::create_directories(ws / ".git");
  // Returns nothing without calling the job, which gives the step the same answer as a job that
  // threw.
  const ValidationRunner broken = [](ValidationJob) { return std::optional<ValidationRunRecord>(); };
  const ToolCallResult r = run_validation_step(args(R"({"action":"git_status"})"), view(), broken);
  EXPECT_EQ(r.status, "unavailable");
  ASSERT_TRUE(last_validation);
  // The fallback record has a fixed action id, so it says "cargo_check" although git_status was
  // asked for. It is still stored as the last validation.
  EXPECT_EQ(last_validation->action_id, "cargo_check");
  EXPECT_EQ(last_validation->status, "UNAVAILABLE");
  EXPECT_EQ(last_validation->stderr_excerpt, "Workspace invalide.");
  EXPECT_FALSE(last_validation->process_started);
}

}  // namespace
}  // namespace mvd
