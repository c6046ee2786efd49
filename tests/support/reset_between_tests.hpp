// Process-wide state that every test of an executable must find fresh: a
// reset registered here runs before each test starts, whatever test ran
// before it in the same process (ctest runs one test per process, a whole
// executable run does not).
#pragma once

#include <gtest/gtest.h>

namespace mvd::test {

template <void (*Reset)()>
class ResetBeforeEachTest : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { Reset(); }
};

// Registers the listener once, at the executable's static initialisation.
template <void (*Reset)()>
struct ResetBetweenTests {
  ResetBetweenTests() { ::testing::UnitTest::GetInstance()->listeners().Append(new ResetBeforeEachTest<Reset>); }
};

}  // namespace mvd::test
