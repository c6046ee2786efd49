// Small helpers the agent step tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "records/json/parse.hpp"

namespace mvd::test {

// A call's arguments from their JSON text; a text that does not parse fails
// the test and gives null.
inline json::Value args(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// An id no other test of this process uses.
inline std::string next_id(const char* prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(++n);
}

}  // namespace mvd::test
