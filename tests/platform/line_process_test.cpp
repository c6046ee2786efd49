#include "support/line_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process_table.hpp"
#include "support/eventually.hpp"

namespace {

bool running(int pid) { return mvd::platform::process_alive(static_cast<std::uint32_t>(pid)); }

}  // namespace

// A wrapper's background child (xvfb-run's Xvfb) ended with the wrapper,
// whether the wrapper was still running or had already been waited for.
TEST(LineProcess, WhatTheChildStartedEndsWithIt) {
  for (const bool reaped_first : {false, true}) {
    SCOPED_TRACE(reaped_first ? "child waited for first" : "child still running");
    std::optional<int> grandchild;
    {
      mvd::test::LineProcess p({"/bin/sh", "-c", reaped_first ? "sleep 300 & echo $!" : "sleep 300 & echo $!; exec cat"});
      ASSERT_TRUE(p.running());
      const auto line = p.read_line();
      ASSERT_TRUE(line.has_value());
      grandchild = std::stoi(*line);
      ASSERT_TRUE(running(*grandchild));
      if (reaped_first) ASSERT_EQ(p.wait_exit(10000), 0);
      ASSERT_TRUE(running(*grandchild));
    }
    EXPECT_TRUE(mvd::test::eventually([&] { return !running(*grandchild); }));
    if (running(*grandchild)) ::kill(*grandchild, SIGKILL);
  }
}
