// Work started on a thread of its own beside the caller's, which the caller
// does itself when it needs the result before that thread has begun it: on
// a busy machine a new thread may wait long for a processor, and the caller
// then never waits longer than doing the work would take.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace mvd::platform {

template <class Fn>
class SideTask {
 public:
  using Value = std::invoke_result_t<Fn&>;

  explicit SideTask(Fn fn) : state_(std::make_shared<State>(std::move(fn))) {
    try {
      // The thread keeps the state alive: it may begin after the caller has
      // taken the work and gone on; it then only finds the work taken.
      std::thread([state = state_] { state->claim_and_run(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: get() does the work.
    }
  }
  SideTask(const SideTask&) = delete;
  SideTask& operator=(const SideTask&) = delete;
  // The work may use the caller's data: work not begun is dropped, and work
  // being done is waited for.
  ~SideTask() { state_->drop(); }

  // The result, doing the work here when no thread has begun it; an
  // exception of the work is thrown here.
  Value& get() { return state_->finish(); }

 private:
  struct State {
    explicit State(Fn f) : fn(std::move(f)) {}
    Fn fn;
    std::optional<Value> value;
    std::exception_ptr failure;
    // 0 untaken, 1 being done, 2 done.
    std::atomic<int> phase{0};

    void run() {
      try {
        value.emplace(fn());
      } catch (...) {
        failure = std::current_exception();
      }
      phase.store(2, std::memory_order_release);
      phase.notify_all();
    }
    void claim_and_run() {
      int untaken = 0;
      if (phase.compare_exchange_strong(untaken, 1, std::memory_order_acq_rel)) run();
    }
    void wait_done() {
      for (int p = phase.load(std::memory_order_acquire); p != 2; p = phase.load(std::memory_order_acquire))
        phase.wait(p, std::memory_order_acquire);
    }
    void drop() {
      int untaken = 0;
      if (!phase.compare_exchange_strong(untaken, 2, std::memory_order_acq_rel)) wait_done();
    }
    Value& finish() {
      claim_and_run();
      wait_done();
      if (failure) std::rethrow_exception(failure);
      return *value;
    }
  };
  std::shared_ptr<State> state_;
};

}  // namespace mvd::platform
