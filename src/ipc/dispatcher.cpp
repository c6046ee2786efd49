/*
 * Looks a call up by name, checks that a body is bound to it, and queues it either on a private
 * command thread or as a run time task. The caller gets control back without waiting for the body.
 * The responder is copied before the call is moved away, so a call that cannot run can still be
 * answered.
 */
#include "ipc/dispatcher.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ipc/run_time.hpp"

namespace mvd::ipc {

std::string command_not_found_text(std::string_view name) {
  std::string out = "Command ";
  out += name;
  out += " not found";
  return out;
}

// One thread, one queue: sync bodies keep their one-at-a-time order.
struct Dispatcher::CommandThread {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<UniqueFunction<void()>> queue;
  bool stopping = false;
  std::thread thread;

  CommandThread() {
    // Started in the constructor body, once the mutex, condition variable and queue exist, because
    // loop() uses them at once.
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "mvd-commands");
      loop();
    });
  }
  ~CommandThread() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_one();
    thread.join();
  }
  void post(UniqueFunction<void()> f) {
    {
      std::lock_guard lock(mutex);
      queue.push_back(std::move(f));
    }
    cv.notify_one();
  }
  void loop() {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty(); });
      // Stopping alone does not end the loop: calls still queued run first.
      if (queue.empty()) return;
      UniqueFunction<void()> f = std::move(queue.front());
      queue.pop_front();
      // Unlocked while the body runs, so post() never waits for a command.
      lock.unlock();
      f();  // handlers answer their own faults
      // Destroys the finished call before the lock is retaken and the thread sleeps.
      f = UniqueFunction<void()>();
      lock.lock();
    }
  }
};

Dispatcher::Dispatcher(const CommandRegistry& registry, RunTime& run_time)
    : registry_(registry), run_time_(run_time), thread_(std::make_unique<CommandThread>()) {}

Dispatcher::~Dispatcher() = default;

bool Dispatcher::dispatch_command(CommandCall call) {
  const CommandInfo* info = find_command(call.name);
  if (!info || !registry_.is_bound(*info)) return false;
  // Captured instead of this, so an async task does not depend on the dispatcher still existing.
  const CommandRegistry& registry = registry_;
  CommandResponder keep = call.responder;
  auto run = [&registry, info, call = std::move(call)]() mutable { registry.invoke(*info, call); };
  if (info->kind == CommandKind::Async) {
    if (!run_time_.spawn(std::move(run))) {
      std::string text = "command ";
      text += info->name;
      text += " was cancelled: the application is closing";
      keep.fail(text);
    }
  } else {
    thread_->post(std::move(run));
  }
  return true;
}

void Dispatcher::dispatch_or_reject(CommandCall call) {
  CommandResponder responder = call.responder;
  std::string name = call.name;
  if (!dispatch_command(std::move(call))) responder.fail(command_not_found_text(name));
}

}  // namespace mvd::ipc
