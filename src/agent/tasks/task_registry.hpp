// mvd_agent_tasks (src/agent/tasks/): running tasks: registry, activity,
// authorization, apply sandbox, checkpoints, history, tool traces and the
// controlled command runner. Calls mvd_agent_front and the libraries below it.
//
// The task registry: the one place where running work is found by its
// request id, so that other commands can pause, resume, cancel and finish it
// while its evaluation runs, and so that the front turn, compaction, the
// updater and automatic configuration can see whether work is under way.
//
// One map under one lock, held for one map operation only and never across a
// wait; a control's waiter-slot lock may be taken under it (cancel and resume
// wake the waiters while it is held), never the other way round. Every id is
// trimmed of Unicode white space on the way in, and the trimmed id is what is
// stored, looked up and echoed. None of the commands fails: each answers a
// TaskControlOutcome or a state label.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/task_control.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

// The answer of prepare, pause, resume, finish and cancel.
struct TaskControlOutcome {
  std::string request_id;
  std::optional<std::string> task_id;
  bool signaled = false;
  std::string outcome;

  static constexpr auto json_fields() {
    return codec::record<TaskControlOutcome>(
        "TaskControlOutcome", codec::field("request_id", &TaskControlOutcome::request_id),
        codec::field("task_id", &TaskControlOutcome::task_id),
        codec::field("signaled", &TaskControlOutcome::signaled), codec::field("outcome", &TaskControlOutcome::outcome));
  }
  friend bool operator==(const TaskControlOutcome&, const TaskControlOutcome&) = default;
};

class TaskRegistry;

// What an evaluation holds while it runs. When the evaluation made the entry
// itself (owns), releasing the guard removes that entry, but only while it
// still holds this very control and is still unprepared.
class TaskRegistrationGuard {
 public:
  TaskRegistrationGuard() = default;
  TaskRegistrationGuard(TaskRegistrationGuard&& other) noexcept;
  TaskRegistrationGuard& operator=(TaskRegistrationGuard&& other) noexcept;
  TaskRegistrationGuard(const TaskRegistrationGuard&) = delete;
  TaskRegistrationGuard& operator=(const TaskRegistrationGuard&) = delete;
  ~TaskRegistrationGuard() { release(); }

  const std::string& request_id() const { return request_id_; }
  const TaskControlPtr& control() const { return control_; }
  bool owns() const { return owns_; }
  void release();

 private:
  friend class TaskRegistry;
  TaskRegistrationGuard(TaskRegistry* registry, std::string request_id, TaskControlPtr control, bool owns)
      : registry_(registry), request_id_(std::move(request_id)), control_(std::move(control)), owns_(owns) {}

  TaskRegistry* registry_ = nullptr;
  std::string request_id_;
  TaskControlPtr control_;
  bool owns_ = false;
};

class TaskRegistry {
 public:
  // Outcome words.
  static constexpr std::string_view kRunning = "running";
  static constexpr std::string_view kMissingId = "missing-id";
  static constexpr std::string_view kPauseRequested = "pause-requested";
  static constexpr std::string_view kNoActiveTask = "no-active-task";
  static constexpr std::string_view kResumed = "resumed";
  static constexpr std::string_view kCancelled = "cancelled";
  static constexpr std::string_view kFinished = "finished";
  static constexpr std::string_view kSignaled = "signaled";

  // Registers the id (or adopts the entry an evaluation made), keeping an
  // existing control as it is: a cancel that came first stays in force.
  TaskControlOutcome prepare(std::string_view request_id, std::string_view task_id);
  // Pause and resume record "pause.requested" / "pause.resumed" when signaled.
  TaskControlOutcome pause(std::string_view request_id);
  TaskControlOutcome resume(std::string_view request_id);
  // Removes the entry; "finished" whether or not there was one.
  TaskControlOutcome finish(std::string_view request_id);
  // Cancels the id's control; the entry stays.
  TaskControlOutcome cancel(std::string_view request_id);
  // "none", "cancelled", "paused", "pause_requested" or "running".
  std::string pause_state(std::string_view request_id) const;

  // The control of a registered id, for work that observes it without
  // registering (a front turn, a compaction).
  TaskControlPtr control_handle(std::string_view request_id) const;
  bool holds(std::string_view request_id) const;
  std::size_t size() const;

  // Called by an evaluation before any other work.
  TaskRegistrationGuard register_evaluation(std::string_view request_id, std::string_view task_id);

 private:
  friend class TaskRegistrationGuard;
  struct Registration {
    std::string task_id;
    TaskControlPtr control;
    bool prepared = false;
  };
  TaskControlOutcome set_pause(std::string_view request_id, bool pause);
  void release(const std::string& request_id, const TaskControlPtr& control);

  mutable std::mutex mutex_;
  std::map<std::string, Registration, std::less<>> entries_;
};

// The process-wide registry.
TaskRegistry& task_registry();

// The command bodies and services over the process-wide registry.
TaskControlOutcome runtime_task_prepare(std::string_view request_id, std::string_view task_id);
TaskControlOutcome runtime_task_pause(std::string_view request_id);
TaskControlOutcome runtime_task_resume(std::string_view request_id);
TaskControlOutcome runtime_task_finish(std::string_view request_id);
TaskControlOutcome runtime_task_cancel(std::string_view request_id);
std::string task_pause_state(std::string_view request_id);
TaskControlPtr task_control_handle(std::string_view request_id);
// How many request ids are registered; the updater and automatic
// configuration hold off while it is not 0.
std::size_t running_task_count();
TaskRegistrationGuard register_evaluation_task(std::string_view request_id, std::string_view task_id);

}  // namespace mvd
