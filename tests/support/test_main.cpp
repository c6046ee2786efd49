// The main of every test executable: the whole run, test discovery
// included, gets scratch folders before the first test, so that a test that
// forgets its own never reaches the user's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scratch_env.hpp"

int main(int argc, char** argv) {
  const mvd::test::ScratchEnv scratch;
  scratch.apply();
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
