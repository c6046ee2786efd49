// Profile texts for the tests: the default profile in either form, with one
// piece of it replaced.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "profiles/profile_checks.hpp"

namespace mvd::test {

inline std::string default_profile_text() { return profile::default_profile().to_json(); }

// `text` with its first `from` replaced by `to`; the test fails when `from`
// is not there, so a stale fixture cannot pass silently.
inline std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "fixture lacks " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

inline std::string with(std::string_view from, std::string_view to) { return replaced(default_profile_text(), from, to); }

}  // namespace mvd::test
