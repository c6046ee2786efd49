// A process-wide lock held for a whole load-change-save sequence of one kind
// of saved entries. A sequence that ends abnormally (it throws) while holding
// the lock breaks it for the life of the process: whatever it left half done
// is never built on, and every later sequence answers "Mémoire indisponible"
// without touching the file.
#pragma once

#include <atomic>
#include <mutex>
#include <system_error>
#include <type_traits>

#include "platform/result.hpp"

namespace mvd {

inline constexpr const char* kMemoryUnavailable = "Mémoire indisponible";

class FeatureLock {
 public:
  // Runs fn() (which returns a Result) under the lock. The exception of a
  // throwing fn goes on to the caller after the lock is broken.
  template <class Fn>
  auto run(Fn&& fn) -> std::invoke_result_t<Fn&> {
    std::unique_lock lock(mutex_, std::defer_lock);
    try {
      lock.lock();
    } catch (const std::system_error&) {
      return Error(kMemoryUnavailable);
    }
    if (broken_.load()) return Error(kMemoryUnavailable);
    BreakUnlessDone guard{broken_};
    auto outcome = fn();
    guard.done = true;
    return outcome;
  }

  bool broken() const { return broken_.load(); }

 private:
  struct BreakUnlessDone {
    std::atomic<bool>& broken;
    bool done = false;
    ~BreakUnlessDone() {
      if (!done) broken.store(true);
    }
  };

  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

}  // namespace mvd
