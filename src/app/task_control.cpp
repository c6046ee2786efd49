#include "app/task_control.hpp"

#include <condition_variable>
#include <string>
#include <utility>

namespace mvd {

void TaskControl::Slot::put(Waker waker) {
  Waker dropped;
  {
    std::lock_guard lock(mutex_);
    dropped = std::exchange(waker_, std::move(waker));
  }
  // `dropped` is destroyed here, outside the lock.
}

TaskControl::Waker TaskControl::Slot::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(waker_, Waker{});
}

void TaskControl::cancel() {
  cancelled_.store(true);
  if (Waker w = resume_slot_.take()) w();
  if (Waker w = cancel_slot_.take()) w();
}

void TaskControl::request_pause() { pause_requested_.store(true); }

bool TaskControl::resume() {
  if (cancelled_.load()) return false;
  pause_requested_.store(false);
  paused_.store(false);
  if (Waker w = resume_slot_.take()) w();
  return true;
}

void TaskControl::set_cancel_waker(Waker waker) { cancel_slot_.put(std::move(waker)); }

void TaskControl::clear_cancel_waker() { (void)cancel_slot_.take(); }

bool TaskControl::count_step() {
  const std::uint32_t now = steps_.fetch_add(1) + 1;
  const std::uint32_t limit = step_limit_.load();
  if (limit != 0 && now >= limit) {
    cancel();
    return true;
  }
  return false;
}

namespace {

// Where a parked worker sleeps; its waker may outlive the wait (it stays in
// the resume slot until replaced), so the park is shared.
struct Park {
  std::mutex mutex;
  std::condition_variable woken_cv;
  bool woken = false;

  void wake() {
    {
      std::lock_guard lock(mutex);
      woken = true;
    }
    woken_cv.notify_all();
  }
  void sleep() {
    std::unique_lock lock(mutex);
    woken_cv.wait(lock, [&] { return woken; });
    woken = false;
  }
};

}  // namespace

Result<void> TaskControl::wait_while_paused(std::stop_token stop) {
  auto cancelled_exit = [&]() -> Result<void> {
    paused_.store(false);
    return Error(std::string(kCancelledText));
  };
  if (cancelled_.load()) return cancelled_exit();
  if (!pause_requested_.load()) {
    paused_.store(false);
    return {};
  }
  auto park = std::make_shared<Park>();
  std::stop_callback on_stop(stop, [park] { park->wake(); });
  for (;;) {
    if (cancelled_.load() || stop.stop_requested()) return cancelled_exit();
    if (!pause_requested_.load()) break;
    paused_.store(true);
    resume_slot_.put([park] { park->wake(); });
    // Look again: a resume or cancel that came before the waker was stored
    // found an empty slot.
    if (cancelled_.load() || stop.stop_requested()) return cancelled_exit();
    if (!pause_requested_.load()) break;
    park->sleep();
  }
  paused_.store(false);
  return {};
}

}  // namespace mvd
