// The process's one download state, put back as in a process that never
// downloaded: the tests of the suite share it.
#pragma once

#include <mutex>

#include "models/sources/download_state.hpp"

namespace mvd::test {

inline void reset_download_state() {
  auto& state = models::download_state();
  {
    std::lock_guard lock(state.mutex);
    state.status.reset();
    state.samples.clear();
    state.control.reset();
  }
  models::download_running().store(false);
}

}  // namespace mvd::test
