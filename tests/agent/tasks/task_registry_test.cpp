// The task registry: ids, outcomes, evaluation guards and parked workers.
#include "agent/tasks/task_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "agent/tasks/task_activity.hpp"
#include "support/eventually.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// The registry is process-wide: every test uses ids of its own.
std::string unique_id(const char* stem) {
  // Atomic, so threads asking at the same time still get different numbers; the first id ends in
  // -1.
  static std::atomic<int> n{0};
  return std::string(stem) + "-" + std::to_string(++n);
}

using test::eventually;

// Builds a whole expected outcome, so one comparison covers the ids, the flag and the word
// together.
TaskControlOutcome outcome(std::string request_id, std::optional<std::string> task_id, bool signaled,
                           std::string word) {
  return {std::move(request_id), std::move(task_id), signaled, std::move(word)};
}

TEST(TaskRegistry, BlankIdsAreMissing) {
  TaskRegistry r;
  // A blank request id empties both ids in the answer, even though a task id was given. With only
  // the task id blank, the request id is kept.
  EXPECT_EQ(r.prepare("  \t", "t"), outcome("", std::nullopt, false, "missing-id"));
  EXPECT_EQ(r.prepare("r", " \n"), outcome("r", std::nullopt, false, "missing-id"));
  EXPECT_EQ(r.size(), 0u);
}

TEST(TaskRegistry, PrepareTwiceKeepsTheControlAndTakesTheNewTaskId) {
  TaskRegistry r;
  // Trimming covers Unicode spaces too: the no-break space before r and the ideographic space
  // after it both go, which leaves the key "r".
  EXPECT_EQ(r.prepare("\u00a0r\u3000", "t1"), outcome("r", "t1", true, "running"));
  TaskControlPtr first = r.control_handle("r");
  ASSERT_TRUE(first);
  // The second prepare swaps t1 for t2 but keeps the control object, so a worker that already
  // holds it still receives later signals.
  EXPECT_EQ(r.prepare("r", " t2 "), outcome("r", "t2", true, "running"));
  EXPECT_EQ(r.control_handle(" r "), first);
  EXPECT_EQ(r.cancel("r"), outcome("r", "t2", true, "signaled"));
}

TEST(TaskRegistry, StateLabels) {
  TaskRegistry r;
  EXPECT_EQ(r.pause_state("x"), "none");
  r.prepare("x", "t");
  EXPECT_EQ(r.pause_state("x"), "running");
  // A resume of a never-paused id is still signaled.
  EXPECT_EQ(r.resume("x"), outcome("x", "t", true, "resumed"));
  EXPECT_EQ(r.pause("x"), outcome("x", "t", true, "pause-requested"));
  EXPECT_EQ(r.pause_state("x"), "pause_requested");
  // The pause request is still pending here, and the cancelled label takes precedence over it.
  EXPECT_EQ(r.cancel("x"), outcome("x", "t", true, "signaled"));
  EXPECT_EQ(r.pause_state("x"), "cancelled");
  // Finish trims its id like the other calls and answers without a task id. The entry is gone
  // afterwards, so the state is "none" and a resume finds no active task.
  EXPECT_EQ(r.finish(" x "), outcome("x", std::nullopt, true, "finished"));
  EXPECT_EQ(r.pause_state("x"), "none");
  EXPECT_EQ(r.resume("x"), outcome("x", std::nullopt, false, "no-active-task"));
}

TEST(TaskRegistry, FinishLeavesTheControlToItsHolders) {
  TaskRegistry r;
  r.prepare("f", "t");
  // This handle keeps the control alive after the entry is removed. Finishing is not cancelling:
  // the control stays uncancelled, and a cancel by id no longer reaches it.
  TaskControlPtr held = r.control_handle("f");
  r.finish("f");
  EXPECT_FALSE(r.control_handle("f"));
  EXPECT_EQ(r.cancel("f").outcome, "no-active-task");
  EXPECT_FALSE(held->cancelled());
}

TEST(TaskRegistry, PauseAndResumeRecordTheirEventsOnly) {
  const std::string id = unique_id("recorded");
  runtime_task_prepare(id, "t");
  runtime_task_pause(id);
  // A repeated pause is recorded again, not merged with the first.
  runtime_task_pause(id);
  runtime_task_resume(id);
  // Cancel adds no event here. Of the five calls after prepare, the two pauses and the first
  // resume are recorded, which makes three.
  runtime_task_cancel(id);
  runtime_task_resume(id);  // refused: not recorded
  auto events = task_activity(id);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "pause.requested");
  EXPECT_EQ(events[1].kind, "pause.requested");
  EXPECT_EQ(events[2].kind, "pause.resumed");
  EXPECT_EQ(events[2].label_key, "activity.resumed");
  // Sequence numbers start at 1 for each id, so the third event carries 3.
  EXPECT_EQ(events[2].sequence, 3u);
  runtime_task_finish(id);
}

TEST(TaskRegistry, ResumeAndCancelWakeAParkedWorker) {
  for (bool by_cancel : {false, true}) {
    TaskRegistry r;
    r.prepare("w", "t");
    r.pause("w");
    TaskControlPtr c = r.control_handle("w");
    // The lambda copies the pointer, so the worker keeps the control alive by itself.
    auto done = std::async(std::launch::async, [c] { return c->wait_while_paused(); });
    // The label changes from "pause_requested" to "paused" once a worker is parked. Without this
    // wait the wake-up could come before the worker blocks, and the test would not exercise waking
    // at all.
    ASSERT_TRUE(eventually([&] { return r.pause_state("w") == "paused"; }));
    EXPECT_TRUE(c->paused());
    if (by_cancel) r.cancel("w");
    else r.resume("w");
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    auto result = done.get();
    // The result tells the worker why it woke: ok after a resume, an error after a cancel. The
    // pause is cleared in both cases.
    EXPECT_EQ(result.ok(), !by_cancel);
    EXPECT_FALSE(c->paused());
    EXPECT_EQ(r.pause_state("w"), by_cancel ? "cancelled" : "running");
  }
}

TEST(TaskRegistry, EvaluationWithoutPrepareIsReachableAndLeavesNothing) {
  TaskRegistry r;
  {
    // No entry exists for "e", so the guard creates one and owns it. Pause and cancel can then
    // reach the evaluation by id until the guard goes out of scope.
    TaskRegistrationGuard g = r.register_evaluation(" e ", "task-e");
    EXPECT_TRUE(g.owns());
    EXPECT_EQ(r.pause("e"), outcome("e", "task-e", true, "pause-requested"));
    EXPECT_EQ(r.cancel("e"), outcome("e", "task-e", true, "signaled"));
    EXPECT_TRUE(g.control()->cancelled());
  }
  EXPECT_EQ(r.pause_state("e"), "none");
  EXPECT_EQ(r.size(), 0u);
}

TEST(TaskRegistry, EvaluationOfAPreparedIdSharesItsControlAndLeavesTheEntry) {
  TaskRegistry r;
  r.prepare("p", "t-prepared");
  {
    TaskRegistrationGuard g = r.register_evaluation("p", "t-eval");
    // The guard joined an entry it did not create, so its end must not remove it. The entry also
    // keeps "t-prepared" and ignores "t-eval".
    EXPECT_FALSE(g.owns());
    EXPECT_EQ(g.control(), r.control_handle("p"));
  }
  EXPECT_EQ(r.pause("p").task_id, "t-prepared");
}

TEST(TaskRegistry, PrepareDuringAnEvaluationKeepsTheEntryForFinish) {
  TaskRegistry r;
  {
    TaskRegistrationGuard g = r.register_evaluation("q", "t");
    // Prepare takes over the entry the guard created. The control stays the same, but the guard's
    // end no longer removes the entry; finish does.
    r.prepare("q", "t2");
    EXPECT_EQ(r.control_handle("q"), g.control());
  }
  EXPECT_EQ(r.pause_state("q"), "running");
  r.finish("q");
  EXPECT_EQ(r.size(), 0u);
}

TEST(TaskRegistry, FirstOfTwoEvaluationsLeavesTheSecondsEntry) {
  TaskRegistry r;
  // Run on two threads, the first ending while the second still runs.
  std::promise<void> first_registered, second_registered, first_released;
  auto first = std::async(std::launch::async, [&] {
    TaskRegistrationGuard g = r.register_evaluation("same", "t1");
    first_registered.set_value();
    second_registered.get_future().wait_for(10s);
    // Copied before the release and returned, so the control can be inspected after its guard has
    // ended.
    TaskControlPtr mine = g.control();
    g.release();
    first_released.set_value();
    return mine;
  });
  ASSERT_EQ(first_registered.get_future().wait_for(10s), std::future_status::ready);
  // Unlike an evaluation over a prepared id, a second evaluation gets a control of its own and
  // replaces the entry. The first guard's release must notice this and leave the entry alone.
  TaskRegistrationGuard second = r.register_evaluation("same", "t2");
  EXPECT_TRUE(second.owns());
  second_registered.set_value();
  ASSERT_EQ(first_released.get_future().wait_for(10s), std::future_status::ready);
  TaskControlPtr first_control = first.get();
  EXPECT_NE(first_control, second.control());
  EXPECT_EQ(r.control_handle("same"), second.control());
  EXPECT_EQ(r.cancel("same").task_id, "t2");
  EXPECT_FALSE(first_control->cancelled());
  second.release();
  EXPECT_EQ(r.size(), 0u);
}

TEST(TaskRegistry, MovedGuardReleasesOnce) {
  TaskRegistry r;
  TaskRegistrationGuard a = r.register_evaluation("m", "t");
  TaskRegistrationGuard b = std::move(a);
  a.release();  // the moved-from guard holds nothing
  EXPECT_TRUE(r.holds("m"));
  b.release();
  EXPECT_FALSE(r.holds("m"));
}

TEST(TaskRegistry, RunningTaskCount) {
  // Compared with a starting value because the process-wide registry may already hold other tasks.
  const std::size_t before = running_task_count();
  const std::string id = unique_id("count");
  runtime_task_prepare(id, "t");
  EXPECT_EQ(running_task_count(), before + 1);
  runtime_task_finish(id);
  EXPECT_EQ(running_task_count(), before);
}

}  // namespace
}  // namespace mvd
