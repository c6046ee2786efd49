// The async run time: a worker pool for async command bodies, a blocking pool
// for one-shot jobs that may block for long (starting servers, reading
// sensors, scanning folders), timers, and a thread of its own for each long
// task. Work handed to it after shutdown began is refused; a blocking job
// always hands its result, or why it broke down, to its continuation exactly
// once. Asio stays inside run_time.cpp.
//
// Cancellation and pause of long work are keyed by request id, one
// std::stop_source per request; that registry belongs to the tasks
// subsystem and sits beside this class, not in it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "ipc/command_call.hpp"

namespace mvd {

// A move-only callable: calls and their responders move through tasks, and
// std::function insists on copyable targets.
template <class Sig>
class UniqueFunction;

template <class R, class... A>
class UniqueFunction<R(A...)> {
 public:
  UniqueFunction() = default;
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction> &&
                                              std::is_invocable_r_v<R, std::decay_t<F>&, A...>>>
  UniqueFunction(F f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::move(f))) {}  // NOLINT

  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(A... args) { return impl_->call(std::forward<A>(args)...); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R call(A&&... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : fn(std::move(f)) {}
    R call(A&&... args) override { return fn(std::forward<A>(args)...); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

// What a continuation receives from a blocking job: the job's value, or the
// run time's description of why the job gave none ("task 7 was cancelled",
// "task 7 failed: <reason>").
template <class T>
class JobOutcome {
 public:
  static JobOutcome of(T value) {
    JobOutcome o;
    o.value_.emplace(std::move(value));
    return o;
  }
  static JobOutcome broke_down(std::string why) {
    JobOutcome o;
    o.breakdown_ = std::move(why);
    return o;
  }
  bool ok() const { return value_.has_value(); }
  T& value() { return *value_; }
  const std::string& breakdown() const { return breakdown_; }

 private:
  std::optional<T> value_;
  std::string breakdown_;
};

struct RunTimeOptions {
  unsigned workers = 0;            // 0: the machine's cores, at least 2
  unsigned blocking_threads = 64;  // upper bound; threads start on demand
};

// The run time's descriptions of a task that gave no result.
std::string task_cancelled_text(std::uint64_t task_id);
std::string task_failed_text(std::uint64_t task_id, std::exception_ptr fault);
// The reason carried by a fault: its what() text, or a fixed word.
std::string fault_reason(std::exception_ptr fault);

class RunTime {
 public:
  explicit RunTime(RunTimeOptions options = {});
  ~RunTime();  // shuts down
  RunTime(const RunTime&) = delete;
  RunTime& operator=(const RunTime&) = delete;

  // Runs task on a worker. Refused (false, task destroyed unrun) once
  // shutdown began.
  bool spawn(UniqueFunction<void()> task);

  // Runs job() once on a blocking thread, then then(JobOutcome) on a worker.
  // A job that throws, or that shutdown drops before it ran, gives a
  // breakdown. then runs exactly once, also during shutdown (on a worker
  // while they still take work, else on the thread that saw the end).
  // Returns the job's task id.
  template <class Job, class Then>
  std::uint64_t spawn_blocking(Job job, Then then);

  // Runs fn on a worker after delay. A timer cancelled before it fired, or
  // pending at shutdown, never runs.
  using TimerId = std::uint64_t;
  TimerId after(std::chrono::steady_clock::duration delay, UniqueFunction<void()> fn);
  bool cancel_timer(TimerId id);

  // A long task on a thread of its own (name: at most 15 bytes are kept);
  // its stop token is raised at shutdown, which then joins it.
  bool spawn_thread(std::string name, UniqueFunction<void(std::stop_token)> body);

  // Refuses new work, drops timers and queued blocking jobs (their
  // continuations get the cancelled text), lets running jobs end, stops and
  // joins the long-task threads, then runs the workers' queue dry and joins
  // them. Idempotent; must not be called from one of the run time's threads.
  void shutdown();
  bool shutting_down() const;

  unsigned worker_count() const;

 private:
  struct Impl;
  struct BlockingJob {
    std::uint64_t id = 0;
    UniqueFunction<void()> run;                // runs the job, then continues
    UniqueFunction<void(std::string)> cancel;  // continues with a breakdown
  };
  std::uint64_t next_task_id();
  void submit_blocking(BlockingJob job);
  // Runs task on a worker, or here when the workers no longer take work.
  void continue_on_worker(UniqueFunction<void()> task);

  std::unique_ptr<Impl> impl_;
};

template <class Job, class Then>
std::uint64_t RunTime::spawn_blocking(Job job, Then then) {
  using T = std::decay_t<std::invoke_result_t<Job&>>;
  static_assert(!std::is_void_v<T>, "a blocking job returns a value (Result<void> for none)");
  struct Shared {
    Job job;
    Then then;
  };
  auto shared = std::make_shared<Shared>(Shared{std::move(job), std::move(then)});
  std::uint64_t id = next_task_id();
  BlockingJob entry;
  entry.id = id;
  // The job and its continuation tell the user in the answer of the command
  // that handed the job over, as its body would.
  entry.run = [this, shared, id, answer = ipc::current_answer()]() {
    std::optional<JobOutcome<T>> outcome;
    {
      std::optional<ipc::AnswerNoticeScope> notices;
      if (answer) notices.emplace(*answer);
      try {
        outcome.emplace(JobOutcome<T>::of(shared->job()));
      } catch (...) {
        outcome.emplace(JobOutcome<T>::broke_down(task_failed_text(id, std::current_exception())));
      }
    }
    continue_on_worker([shared, answer, o = std::move(*outcome)]() mutable {
      std::optional<ipc::AnswerNoticeScope> notices;
      if (answer) notices.emplace(*answer);
      shared->then(std::move(o));
    });
  };
  entry.cancel = [this, shared](std::string why) {
    continue_on_worker([shared, why = std::move(why)]() mutable {
      shared->then(JobOutcome<T>::broke_down(std::move(why)));
    });
  };
  submit_blocking(std::move(entry));
  return id;
}

}  // namespace mvd
