/*
 * Runs blocking jobs, timers and named threads on a real RunTime, then calls the job functions
 * directly against a fake host. In the threaded tests a continuation or callback fulfils a promise
 * and the test thread waits for it with a bound, so lost work shows up as a failed assertion.
 * Those threads share the test's locals by reference. The job tests use no RunTime: FakeHost logs
 * its calls as text, and the log shows both which steps ran and in what order.
 */
#include "ipc/run_time.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "app/run_time_jobs.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Linux keeps at most 15 characters of a thread's name plus the terminator, so 32 bytes are
// enough.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds bound = 10s) {
  return f.wait_for(bound) == std::future_status::ready;
}

TEST(RunTime, BlockingJobContinuesOnAWorkerWithItsValue) {
  RunTime rt(RunTimeOptions{2, 4});
  std::promise<std::pair<std::string, std::string>> seen;
  auto f = seen.get_future();
  std::string job_thread;
  // `job_thread` needs no lock: the job writes it, and the continuation reads it only after the
  // job has ended.
  rt.spawn_blocking([&job_thread]() { job_thread = thread_name(); return std::string("value"); },
                    [&seen, &job_thread](JobOutcome<std::string> o) {
                      seen.set_value({o.ok() ? o.value() : "broke: " + o.breakdown(), job_thread + "|" + thread_name()});
                    });
  ASSERT_TRUE(ready(f));
  auto [value, threads] = f.get();
  EXPECT_EQ(value, "value");
  EXPECT_EQ(threads.substr(0, threads.find('|')), "mvd-blocking");
  EXPECT_EQ(threads.substr(threads.find('|') + 1, 11), "mvd-worker-");
}

TEST(RunTime, AJobThatThrowsBreaksDownWithItsTaskId) {
  RunTime rt(RunTimeOptions{2, 4});
  std::promise<std::string> seen;
  auto f = seen.get_future();
  // The explicit `-> int` is needed because a body that only throws would deduce `void`, which
  // does not fit `JobOutcome<int>`.
  std::uint64_t id = rt.spawn_blocking([]() -> int { throw std::runtime_error("sensor read failed"); },
                                       [&seen](JobOutcome<int> o) { seen.set_value(o.ok() ? "value" : o.breakdown()); });
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), "task " + std::to_string(id) + " failed: sensor read failed");
}

TEST(RunTime, ManyLongJobsDoNotWaitForEachOther) {
  // Jobs block for long; the pool grows rather than queueing them.
  RunTime rt(RunTimeOptions{2, 8});
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<int> passed{0};
  std::promise<void> all;
  auto f = all.get_future();
  for (int i = 0; i < 6; ++i) {
    // The six jobs form a barrier: each holds its thread until all six are inside. With a limit of
    // 8 they can all enter. Run one after another, the first would see `inside` at 1 until its
    // wait ran out and return false, and `passed` could not reach 6.
    rt.spawn_blocking(
        [&]() {
          std::unique_lock lock(m);
          ++inside;
          cv.notify_all();
          return cv.wait_for(lock, 10s, [&] { return inside >= 6; });
        },
        [&](JobOutcome<bool> o) {
          // Only the increment that yields 6 sets the promise, because a second `set_value` would
          // throw; the count is atomic as continuations may overlap.
          if (o.ok() && o.value() && ++passed == 6) all.set_value();
        });
  }
  ASSERT_TRUE(ready(f));
}

TEST(RunTime, ShutdownDropsQueuedJobsLetsRunningOnesEndAndRefusesNewWork) {
  RunTime rt(RunTimeOptions{2, 1});  // one blocking thread: the second job queues
  std::promise<void> first_started, release_first;
  std::shared_future<void> release = release_first.get_future().share();
  std::promise<std::string> first_done, second_done, late_done;
  auto first = first_done.get_future(), second = second_done.get_future(), late = late_done.get_future();

  rt.spawn_blocking([&]() { first_started.set_value(); release.wait(); return 1; },
                    [&](JobOutcome<int> o) { first_done.set_value(o.ok() ? "ran" : o.breakdown()); });
  // The second job may be submitted only once the first holds the single thread; otherwise it
  // might start instead of queueing.
  ASSERT_TRUE(first_started.get_future().wait_for(10s) == std::future_status::ready);
  std::atomic<bool> second_ran{false};
  std::uint64_t second_id = rt.spawn_blocking([&]() { second_ran = true; return 2; },
                                              [&](JobOutcome<int> o) { second_done.set_value(o.ok() ? "ran" : o.breakdown()); });

  // Shutdown gets its own thread because this one has to release the first job; waiting here for
  // that job to end would never finish.
  std::thread stopper([&] { rt.shutdown(); });
  ASSERT_TRUE(ready(second));
  EXPECT_EQ(second.get(), "task " + std::to_string(second_id) + " was cancelled");
  EXPECT_TRUE(rt.shutting_down());
  release_first.set_value();
  stopper.join();
  ASSERT_TRUE(ready(first));
  EXPECT_EQ(first.get(), "ran");
  EXPECT_FALSE(second_ran.load());

  // After shutdown a blocking job still gets an id and its continuation still runs, with a
  // cancelled outcome, whereas `spawn` and `spawn_thread` refuse by returning false.
  std::uint64_t late_id = rt.spawn_blocking([]() { return 3; },
                                            [&](JobOutcome<int> o) { late_done.set_value(o.ok() ? "ran" : o.breakdown()); });
  ASSERT_TRUE(ready(late));
  EXPECT_EQ(late.get(), "task " + std::to_string(late_id) + " was cancelled");
  bool spawned_ran = false;
  EXPECT_FALSE(rt.spawn([&] { spawned_ran = true; }));
  EXPECT_FALSE(rt.spawn_thread("late", [](std::stop_token) {}));
  EXPECT_FALSE(spawned_ran);
}

TEST(RunTime, TimersFireUnlessCancelled) {
  RunTime rt(RunTimeOptions{2, 2});
  std::promise<void> fired;
  auto f = fired.get_future();
  std::atomic<bool> cancelled_ran{false};
  // Due at 30 ms, ahead of the 60 ms timer, so an uncancelled `doomed` would normally have run by
  // the time that one fires.
  auto doomed = rt.after(30ms, [&] { cancelled_ran = true; });
  EXPECT_TRUE(rt.cancel_timer(doomed));
  EXPECT_FALSE(rt.cancel_timer(doomed));
  // Read before the timer is set, so the measured time cannot come out shorter than the delay.
  // Only a lower bound is checked, since a busy machine may fire late.
  auto start = std::chrono::steady_clock::now();
  rt.after(60ms, [&] { fired.set_value(); });
  ASSERT_TRUE(ready(f));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_FALSE(cancelled_ran.load());
}

TEST(RunTime, LongTaskThreadIsStoppedAtShutdown) {
  // Declared outside the inner scope because the thread writes it until the destructor has joined.
  std::atomic<bool> saw_stop{false};
  std::promise<std::string> name;
  auto n = name.get_future();
  {
    RunTime rt(RunTimeOptions{1, 1});
    ASSERT_TRUE(rt.spawn_thread("mvd-model-restore-long-name", [&](std::stop_token stop) {
      name.set_value(thread_name());
      // The deadline lets the thread end even if no stop comes; `saw_stop` is then false and the
      // test fails instead of blocking in the join.
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
      saw_stop = stop.stop_requested();
    }));
    ASSERT_TRUE(ready(n));
  }  // the destructor shuts down and joins
  EXPECT_TRUE(saw_stop.load());
  // The 27-character name is cut to its first 15.
  EXPECT_EQ(n.get(), "mvd-model-resto");
}

// --- the jobs that decide for themselves ----------------------------------

struct FakeHost {
  std::vector<std::string> calls;
  bool in_use = false;
  Result<void> stop_result;
  Result<void> start_result;

  // The callbacks capture `this`, so the host must outlive the returned ops. They read `in_use`
  // and the results when called, not when built.
  LocalModelOps ops() {
    LocalModelOps o;
    o.stop_mark_clear = [this](const std::string& f) { calls.push_back("clear " + f); };
    o.model_in_use = [this](const std::string&) { return in_use; };
    o.stop_model_process = [this](const std::string& f, bool forced) {
      calls.push_back("stop " + f + (forced ? " forced" : ""));
      return stop_result;
    };
    o.resolve_role_instance = [this](const std::string& f, const std::string& role, LaunchOptions l) {
      // The launch options are logged as digits, first to third: `100` means only `first` is set.
      calls.push_back("start " + f + " [" + role + "] " + (l.first ? "1" : "0") + (l.second ? "1" : "0") +
                      (l.third ? "1" : "0"));
      return start_result;
    };
    return o;
  }
};

TEST(RunTimeJobs, ContextReloadWaitsForTheRunningTask) {
  FakeHost busy;
  busy.in_use = true;
  Result<void> r = local_model_context_reload_job(busy.ops(), "/m/a.gguf", "agent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Disponible après la tâche.");
  EXPECT_TRUE(busy.calls.empty());  // the model keeps running unchanged

  FakeHost stuck;
  stuck.stop_result = Error("Échec de l'arrêt : le processus de ce modèle fonctionne encore.");
  r = local_model_context_reload_job(stuck.ops(), "/m/a.gguf", "agent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Échec de l'arrêt : le processus de ce modèle fonctionne encore.");
  // A failed stop ends the job: the mark is not cleared and no start is tried.
  EXPECT_EQ(stuck.calls, std::vector<std::string>{"stop /m/a.gguf forced"});

  FakeHost idle;
  EXPECT_TRUE(local_model_context_reload_job(idle.ops(), "/m/a.gguf", "agent").ok());
  EXPECT_EQ(idle.calls,
            (std::vector<std::string>{"stop /m/a.gguf forced", "clear /m/a.gguf", "start /m/a.gguf [agent] 100"}));
}

TEST(RunTimeJobs, ModelStartIsRefusedOnceTheApplicationCloses) {
  // The flag never goes down again in a process, so both halves live here
  // (under a repeated run only the second half can be seen again).
  if (!app_closing()) {
    FakeHost open;
    open.start_result = Error("local.spawn_failed");
    Result<void> started = local_model_start_job(open.ops(), "/m/a.gguf", "");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.message(), "local.spawn_failed");
    EXPECT_EQ(open.calls, (std::vector<std::string>{"clear /m/a.gguf", "start /m/a.gguf [] 100"}));
  }

  raise_app_closing();
  FakeHost closing;
  Result<void> r = local_model_start_job(closing.ops(), "/m/a.gguf", "front");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Application en fermeture");
  EXPECT_EQ(closing.calls, std::vector<std::string>{"clear /m/a.gguf"});  // marked, not started
}

TEST(RunTimeJobs, DiagnosticContext) {
  // Values from 512 to 1048575 pass unchanged, even below the default; anything outside that
  // range, or no value, gives 8192. 511 and 1048576 sit just past each end.
  const std::pair<std::optional<std::uint32_t>, std::uint32_t> cases[] = {
      {4096, 4096}, {2000000, 8192}, {256, 8192}, {std::nullopt, 8192},
      {512, 512},   {511, 8192},     {1048575, 1048575}, {1048576, 8192},
  };
  for (const auto& [given, want] : cases) EXPECT_EQ(diagnostic_context(given), want) << given.value_or(0);
}

}  // namespace
}  // namespace mvd
