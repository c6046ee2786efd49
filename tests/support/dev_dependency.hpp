// Skipping a test for want of something that ./dev installs (llama-server,
// node, the serde oracle, Chromium): a plain skip where it is missing on a
// developer's machine, a failure where it must be there, that is under
// ./dev test with CI=true, which sets MVD_REQUIRE_DEV_DEPENDENCIES=1.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace mvd::test {

inline bool dev_dependencies_required() {
  const char* v = std::getenv("MVD_REQUIRE_DEV_DEPENDENCIES");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace mvd::test

// Use as a statement in a test or its SetUp, like GTEST_SKIP():
//   MVD_SKIP_FOR_DEV_DEPENDENCY() << "node is not installed";
#define MVD_SKIP_FOR_DEV_DEPENDENCY()                                                              \
  return ::testing::internal::AssertHelper(::mvd::test::dev_dependencies_required()                \
                                               ? ::testing::TestPartResult::kFatalFailure          \
                                               : ::testing::TestPartResult::kSkip,                 \
                                           __FILE__, __LINE__,                                     \
                                           ::mvd::test::dev_dependencies_required()                \
                                               ? "missing under CI, where ./dev installs it"      \
                                               : "") = ::testing::Message()
