/*
 * Maps trimmed request ids to shared task controls, all behind one mutex. An entry is either
 * prepared, and then stays until finish, or made by an evaluation, whose guard removes it on
 * release. Pause, resume and cancel act on the control in the entry, so whoever holds the same
 * pointer sees the change. The free functions at the end forward to a single registry for the
 * process.
 */
#include "agent/tasks/task_registry.hpp"

#include <memory>
#include <utility>

#include "agent/tasks/task_activity.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

namespace {

std::string trimmed(std::string_view id) { return std::string(trim_unicode_space(id)); }

TaskControlOutcome outcome_of(std::string request_id, std::optional<std::string> task_id, bool signaled,
                              std::string_view word) {
  return TaskControlOutcome{std::move(request_id), std::move(task_id), signaled, std::string(word)};
}

}  // namespace

// The source is left with no registry and no ownership, so releasing it later does nothing and the
// entry is removed by one guard only.
TaskRegistrationGuard::TaskRegistrationGuard(TaskRegistrationGuard&& other) noexcept
    : registry_(std::exchange(other.registry_, nullptr)),
      request_id_(std::move(other.request_id_)),
      control_(std::move(other.control_)),
      owns_(std::exchange(other.owns_, false)) {}

TaskRegistrationGuard& TaskRegistrationGuard::operator=(TaskRegistrationGuard&& other) noexcept {
  if (this != &other) {
    // The guard's current registration must go first; overwriting the fields would leave its entry
    // in the map with no guard to remove it.
    release();
    registry_ = std::exchange(other.registry_, nullptr);
    request_id_ = std::move(other.request_id_);
    control_ = std::move(other.control_);
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

void TaskRegistrationGuard::release() {
  // A guard handed out for a prepared task does not own the entry and leaves it alone. Clearing
  // the fields afterwards makes a second release harmless.
  if (registry_ && owns_) registry_->release(request_id_, control_);
  registry_ = nullptr;
  owns_ = false;
}

TaskControlOutcome TaskRegistry::prepare(std::string_view request_id, std::string_view task_id) {
  std::string id = trimmed(request_id);
  std::string task = trimmed(task_id);
  // Both ids are required after trimming; the reply carries the trimmed request id, which may
  // itself be empty.
  if (id.empty() || task.empty()) return outcome_of(std::move(id), std::nullopt, false, kMissingId);
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      // An existing entry keeps its control, so handles already given out stay connected to it. If
      // an evaluation made the entry, its guard will no longer remove it.
      it->second.prepared = true;
      it->second.task_id = task;
    } else {
      entries_.emplace(id, Registration{task, std::make_shared<TaskControl>(), true});
    }
  }
  return outcome_of(std::move(id), std::move(task), true, kRunning);
}

TaskControlOutcome TaskRegistry::set_pause(std::string_view request_id, bool pause) {
  std::string id = trimmed(request_id);
  // Filled with copies under the lock, because the entry may be gone by the time the activity is
  // recorded. Both branches that reach the recording set task_id, which is dereferenced there.
  TaskControlOutcome reply;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return outcome_of(std::move(id), std::nullopt, false, kNoActiveTask);
    const Registration& entry = it->second;
    if (pause) {
      entry.control->request_pause();
      reply = outcome_of(id, entry.task_id, true, kPauseRequested);
    } else if (!entry.control->resume()) {
      return outcome_of(std::move(id), entry.task_id, false, kCancelled);
    } else {
      reply = outcome_of(id, entry.task_id, true, kResumed);
    }
  }
  // Recorded after the registry lock is let go (the log may ask the
  // registry which ids it holds).
  record_task_activity(reply.request_id, *reply.task_id, pause ? "pause.requested" : "pause.resumed", "");
  return reply;
}

TaskControlOutcome TaskRegistry::pause(std::string_view request_id) { return set_pause(request_id, true); }

TaskControlOutcome TaskRegistry::resume(std::string_view request_id) { return set_pause(request_id, false); }

// Removes the entry whether or not it was prepared, and answers finished even for an unknown id,
// so calling it twice is harmless. The control is not cancelled; other holders keep it alive.
TaskControlOutcome TaskRegistry::finish(std::string_view request_id) {
  std::string id = trimmed(request_id);
  TaskControlPtr removed;  // let go outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
      removed = std::move(it->second.control);
      entries_.erase(it);
    }
  }
  return outcome_of(std::move(id), std::nullopt, true, kFinished);
}

TaskControlOutcome TaskRegistry::cancel(std::string_view request_id) {
  std::string id = trimmed(request_id);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return outcome_of(std::move(id), std::nullopt, false, kNoActiveTask);
  // The entry stays in the map after the signal, so later calls still find this control until
  // finish or a guard's release removes it.
  it->second.control->cancel();
  return outcome_of(std::move(id), it->second.task_id, true, kSignaled);
}

std::string TaskRegistry::pause_state(std::string_view request_id) const {
  const std::string id = trimmed(request_id);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return "none";
  const TaskControl& c = *it->second.control;
  // Several of these can hold at once and the first match wins: a task both paused and cancelled
  // reports "cancelled", and a pause that has taken effect hides the request for it.
  if (c.cancelled()) return "cancelled";
  if (c.paused()) return "paused";
  if (c.pause_requested()) return "pause_requested";
  return "running";
}

TaskControlPtr TaskRegistry::control_handle(std::string_view request_id) const {
  const std::string id = trimmed(request_id);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // The caller gets a share of the control, which stays valid after the entry is erased.
  return it == entries_.end() ? nullptr : it->second.control;
}

bool TaskRegistry::holds(std::string_view request_id) const {
  const std::string_view id = trim_unicode_space(request_id);
  std::lock_guard lock(mutex_);
  // Searching by view relies on entries_ supporting lookup without a std::string key.
  return entries_.find(id) != entries_.end();
}

std::size_t TaskRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

TaskRegistrationGuard TaskRegistry::register_evaluation(std::string_view request_id, std::string_view task_id) {
  std::string id = trimmed(request_id);
  auto control = std::make_shared<TaskControl>();
  Registration entry{trimmed(task_id), control, false};
  // Its place before the lock matters: locals are destroyed in reverse order, so the mutex is
  // unlocked before the old control is let go.
  TaskControlPtr replaced;  // let go outside the lock
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  // A prepared task keeps its control, so a signal sent before the evaluation began still reaches
  // it. The guard does not own the entry, and the control built above is discarded.
  if (it != entries_.end() && it->second.prepared) return TaskRegistrationGuard(this, id, it->second.control, false);
  if (it != entries_.end()) {
    // A newer evaluation takes over an id that was not prepared. The older guard still holds the
    // old control, which is how release tells them apart.
    replaced = std::move(it->second.control);
    it->second = std::move(entry);
  } else {
    entries_.emplace(id, std::move(entry));
  }
  return TaskRegistrationGuard(this, std::move(id), std::move(control), true);
}

void TaskRegistry::release(const std::string& request_id, const TaskControlPtr& control) {
  TaskControlPtr removed;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(request_id);
  // The pointer comparison protects a successor: if A and then B register "r1", A's release finds
  // B's control and leaves the entry in place.
  if (it == entries_.end() || it->second.prepared || it->second.control != control) return;
  removed = std::move(it->second.control);
  entries_.erase(it);
}

TaskRegistry& task_registry() {
  // Built on the first call; C++ makes that initialization thread-safe.
  static TaskRegistry registry;
  return registry;
}

TaskControlOutcome runtime_task_prepare(std::string_view request_id, std::string_view task_id) {
  return task_registry().prepare(request_id, task_id);
}
TaskControlOutcome runtime_task_pause(std::string_view request_id) { return task_registry().pause(request_id); }
TaskControlOutcome runtime_task_resume(std::string_view request_id) { return task_registry().resume(request_id); }
TaskControlOutcome runtime_task_finish(std::string_view request_id) { return task_registry().finish(request_id); }
TaskControlOutcome runtime_task_cancel(std::string_view request_id) { return task_registry().cancel(request_id); }
std::string task_pause_state(std::string_view request_id) { return task_registry().pause_state(request_id); }
TaskControlPtr task_control_handle(std::string_view request_id) { return task_registry().control_handle(request_id); }
// Counts entries of both kinds, including paused and cancelled tasks that have not been removed
// yet.
std::size_t running_task_count() { return task_registry().size(); }
TaskRegistrationGuard register_evaluation_task(std::string_view request_id, std::string_view task_id) {
  return task_registry().register_evaluation(request_id, task_id);
}

}  // namespace mvd
