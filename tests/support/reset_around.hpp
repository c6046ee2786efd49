// Runs a reset of process-wide state when a test starts and again when it
// ends, for tests that share one process with others that touch that state.
#pragma once

namespace mvd::test {

template <class Reset>
class ResetAround {
 public:
  explicit ResetAround(Reset reset) : reset_(reset) { reset_(); }
  ~ResetAround() { reset_(); }
  ResetAround(const ResetAround&) = delete;
  ResetAround& operator=(const ResetAround&) = delete;

 private:
  Reset reset_;
};

}  // namespace mvd::test
