// A bounded wait for a condition another thread brings about: polls every
// millisecond and gives up after the bound (10 s unless told).
#pragma once

#include <chrono>
#include <thread>

namespace mvd::test {

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace mvd::test
