// The control record shared by a running task and the commands that stop it.
#include "app/task_control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/eventually.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

using test::eventually;

// A worker parked in the pause gate; the destructor frees it whatever the
// test did, so no thread is left behind.
struct ParkedWorker {
  explicit ParkedWorker(TaskControl& c, std::stop_token stop = {})
      : control(c), done(std::async(std::launch::async, [this, stop] { return control.wait_while_paused(stop); })) {}
  ~ParkedWorker() {
    if (done.valid() && done.wait_for(0s) != std::future_status::ready) control.cancel();
  }
  // The gate's result, or "<still parked>" after 10 s.
  std::string result() {
    if (done.wait_for(10s) != std::future_status::ready) return "<still parked>";
    auto r = done.get();
    return r.ok() ? "ok" : r.message();
  }
  TaskControl& control;
  std::future<Result<void>> done;
};

TEST(TaskControl, GateWithoutPauseGoesOn) {
  TaskControl c;
  EXPECT_TRUE(c.wait_while_paused().ok());
  EXPECT_FALSE(c.paused());
}

TEST(TaskControl, CancelledAndPausedGateEndsCancelledWithPausedCleared) {
  TaskControl c;
  c.request_pause();
  c.cancel();
  auto r = c.wait_while_paused();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "cancelled");
  EXPECT_FALSE(c.paused());
}

TEST(TaskControl, ResumeWakesTheParkedWorker) {
  TaskControl c;
  c.request_pause();
  ParkedWorker w(c);
  ASSERT_TRUE(eventually([&] { return c.paused(); }));
  EXPECT_TRUE(c.resume());
  EXPECT_EQ(w.result(), "ok");
  EXPECT_FALSE(c.paused());
  EXPECT_FALSE(c.pause_requested());
}

TEST(TaskControl, CancelWakesTheParkedWorkerAndTheCancelWaiter) {
  TaskControl c;
  std::atomic<int> cancel_wakes{0};
  c.set_cancel_waker([&] { ++cancel_wakes; });
  c.request_pause();
  ParkedWorker w(c);
  ASSERT_TRUE(eventually([&] { return c.paused(); }));
  c.cancel();
  EXPECT_EQ(w.result(), "cancelled");
  EXPECT_FALSE(c.paused());
  EXPECT_EQ(cancel_wakes.load(), 1);
  // A cancelled control stays cancelled: resume changes nothing.
  EXPECT_FALSE(c.resume());
  EXPECT_TRUE(c.cancelled());
  EXPECT_TRUE(c.pause_requested());
}

TEST(TaskControl, RaisedStopTokenFreesTheParkedWorker) {
  TaskControl c;
  c.request_pause();
  std::stop_source stop;
  ParkedWorker w(c, stop.get_token());
  ASSERT_TRUE(eventually([&] { return c.paused(); }));
  stop.request_stop();
  EXPECT_EQ(w.result(), "cancelled");
  EXPECT_FALSE(c.paused());
  EXPECT_FALSE(c.cancelled());
}

TEST(TaskControl, ResumeBeforeTheWorkerParksIsNotLost) {
  // Many rounds of pause, then resume racing the worker's arrival at the gate.
  for (int round = 0; round < 200; ++round) {
    TaskControl c;
    c.request_pause();
    ParkedWorker w(c);
    EXPECT_TRUE(c.resume());
    ASSERT_EQ(w.result(), "ok") << "round " << round;
  }
}

TEST(TaskControl, ClearedCancelWakerIsNotCalled) {
  TaskControl c;
  int wakes = 0;
  c.set_cancel_waker([&] { ++wakes; });
  c.set_cancel_waker([&] { wakes += 10; });  // replaces the first
  c.cancel();
  EXPECT_EQ(wakes, 10);
  TaskControl d;
  d.set_cancel_waker([&] { ++wakes; });
  d.clear_cancel_waker();
  d.cancel();
  EXPECT_EQ(wakes, 10);
}

TEST(TaskControl, StepLimitCancelsAtTheLimitingStep) {
  TaskControl c;
  EXPECT_FALSE(c.count_step());  // no limit
  c.set_step_limit(3);
  EXPECT_FALSE(c.count_step());
  EXPECT_FALSE(c.cancelled());
  EXPECT_TRUE(c.count_step());
  EXPECT_TRUE(c.cancelled());
  EXPECT_EQ(c.steps(), 3u);
}

}  // namespace
}  // namespace mvd
