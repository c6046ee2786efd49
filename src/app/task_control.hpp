// TaskControl: the shared control record of one request id. The stopping
// commands set its flags and wake whoever waits on it; the running work (the
// tool loop, a front turn, a compaction, a model request) reads the flags at
// its own checkpoints and ends with its own stop word. Nothing is killed.
//
// Flags and the step counter are atomic and read without a lock. The two
// waiter slots each hold at most one waker under a small lock: the cancel
// slot for a request waiting on something else (an HTTP answer, a child),
// the resume slot for wait_while_paused. Wakers run after being taken out of
// their slot, never under the slot's lock, but possibly under the task
// registry's lock (a cancel by request id): a waker only signals its waiter
// and never calls back into the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include "ipc/run_time.hpp"
#include "platform/result.hpp"

namespace mvd {

// The stop word of work that saw its control cancelled.
inline constexpr std::string_view kCancelledText = "cancelled";

class TaskControl {
 public:
  using Waker = UniqueFunction<void()>;

  TaskControl() = default;
  TaskControl(const TaskControl&) = delete;
  TaskControl& operator=(const TaskControl&) = delete;

  bool cancelled() const { return cancelled_.load(); }
  bool pause_requested() const { return pause_requested_.load(); }
  bool paused() const { return paused_.load(); }

  // Sets `cancelled` for good, then wakes the resume waiter and the cancel
  // waiter, in that order.
  void cancel();
  // Asks the work to park at its next pause checkpoint (also when cancelled).
  void request_pause();
  // Lifts a pause and wakes the resume waiter. A cancelled control is never
  // revived: nothing changes and the answer is false.
  bool resume();

  // The cancel slot: a request that waits on something stores a waker here
  // (replacing any stored before) and reads `cancelled` again afterwards, so
  // a cancel that lands in between is never missed.
  void set_cancel_waker(Waker waker);
  void clear_cancel_waker();

  // Steps counted by the tool loop. 0 as limit means none; the step that
  // brings the counter to a non-zero limit cancels the control, and then
  // count_step answers true.
  bool count_step();
  std::uint32_t steps() const { return steps_.load(); }
  std::uint32_t step_limit() const { return step_limit_.load(); }
  void set_step_limit(std::uint32_t limit) { step_limit_.store(limit); }

  // The pause gate: returns at once unless a pause is requested; then parks
  // (with `paused` set only while parked) until resume or cancel. Fails with
  // "cancelled" when the control is or becomes cancelled, and when `stop` is
  // raised (the run time shutting down) while parked.
  Result<void> wait_while_paused(std::stop_token stop = {});

 private:
  class Slot {
   public:
    void put(Waker waker);
    Waker take();

   private:
    std::mutex mutex_;
    Waker waker_;
  };

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> pause_requested_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint32_t> steps_{0};
  std::atomic<std::uint32_t> step_limit_{0};
  Slot cancel_slot_;
  Slot resume_slot_;
};

using TaskControlPtr = std::shared_ptr<TaskControl>;

// Keeps a waker in the control's cancel slot for the length of one wait and
// clears the slot when the wait ends, whichever way it ends. No control:
// nothing is stored. The waiter reads `cancelled` again once it is stored.
class CancelWakerScope {
 public:
  CancelWakerScope(TaskControl* control, TaskControl::Waker waker) : control_(control) {
    if (control_) control_->set_cancel_waker(std::move(waker));
  }
  ~CancelWakerScope() {
    if (control_) control_->clear_cancel_waker();
  }
  CancelWakerScope(const CancelWakerScope&) = delete;
  CancelWakerScope& operator=(const CancelWakerScope&) = delete;

 private:
  TaskControl* control_;
};

// A stop token that a cancel of the control raises during one wait (an
// HTTP exchange); raised at once when the control is cancelled already.
class CancelStopScope {
 public:
  explicit CancelStopScope(TaskControl* control)
      : waker_(control, [source = source_]() mutable { source.request_stop(); }) {
    if (control && control->cancelled()) source_.request_stop();
  }
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;  // before waker_, which holds a copy
  CancelWakerScope waker_;
};

}  // namespace mvd
