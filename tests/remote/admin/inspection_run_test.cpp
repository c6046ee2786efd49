// The command loop of an inspection under a clock of the test's: the 8 s
// deadline handed to each command, no command started at 30 whole seconds,
// a timed-out command ending the run, the cancel checks, the numbering.
// (The run against a real server is in admin_sessions/.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "remote/admin/remote_inspection.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeServer {
  Clock::time_point now = Clock::time_point{} + 1000s;
  std::vector<std::chrono::milliseconds> took;  // per line; missing: 2 s
  int hang_at = -1;                             // this line passes its deadline
  std::vector<std::string> started;
  std::vector<Clock::duration> deadlines;       // from each start
  std::function<void(std::size_t)> on_run;

  InspectionOutputs collect(const std::function<bool()>& cancelled = {}) {
    const std::vector<std::string> lines = remote_inspection_command_texts(inspection_command_ids());
    return collect_inspection_outputs(
        lines,
        [this](const std::string& line, Clock::time_point deadline) {
          const std::size_t i = started.size();
          started.push_back(line);
          deadlines.push_back(deadline - now);
          if (on_run) on_run(i);
          if (static_cast<int>(i) == hang_at) {
            now = deadline;
            return RemoteCommandRun{RemoteCommandOutput{"partial", "", std::nullopt}, true};
          }
          now += i < took.size() ? took[i] : 2000ms;
          return RemoteCommandRun{RemoteCommandOutput{"out " + std::to_string(i), "", 0u}, false};
        },
        [this] { return now; }, cancelled);
  }
};

TEST(InspectionRun, TwoSecondsPerCommandStopsBeforeTheSixteenth) {
  FakeServer server;
  const InspectionOutputs outs = server.collect();
  ASSERT_EQ(outs.size(), 15u);  // started at 0, 2, ..., 28 s
  for (std::size_t i = 0; i < outs.size(); ++i) {
    EXPECT_EQ(outs[i].command_id, i);
    EXPECT_EQ(outs[i].output.stdout, "out " + std::to_string(i));
    EXPECT_FALSE(outs[i].timed_out);
    EXPECT_EQ(server.deadlines[i], 8s);
  }
  EXPECT_EQ(server.started.front(), "uname -srm");
  EXPECT_EQ(server.started.back(), "docker compose version --short");
}

TEST(InspectionRun, WholeSecondsCount) {
  struct Case {
    std::vector<std::chrono::milliseconds> took;
    std::size_t entries;
  };
  const Case cases[] = {
      {{29'999ms, 1ms}, 2},  // 29.999 s: still under 30 whole seconds
      {{30'000ms}, 1},
      {std::vector<std::chrono::milliseconds>(28, 1ms), 28},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.took = c.took;
    EXPECT_EQ(server.collect().size(), c.entries);
  }
}

TEST(InspectionRun, ATimedOutCommandEndsTheRun) {
  FakeServer server;
  server.took = std::vector<std::chrono::milliseconds>(28, 100ms);
  server.hang_at = 5;
  const InspectionOutputs outs = server.collect();
  ASSERT_EQ(outs.size(), 6u);
  EXPECT_EQ(server.started.size(), 6u);
  EXPECT_EQ(server.started.back(), "df -Pk");
  EXPECT_TRUE(outs[5].timed_out);
  EXPECT_EQ(outs[5].output, RemoteCommandOutput{});
  EXPECT_FALSE(outs[5].output.exit_status.has_value());
  for (std::size_t i = 0; i < 5; ++i) EXPECT_FALSE(outs[i].timed_out);
}

TEST(InspectionRun, CancelChecks) {
  {
    FakeServer server;
    EXPECT_TRUE(server.collect([] { return true; }).empty());
    EXPECT_TRUE(server.started.empty());
  }
  {
    // Cancelled while the first command ran: it is kept, nothing follows.
    FakeServer server;
    bool cancelled = false;
    server.on_run = [&](std::size_t) { cancelled = true; };
    const InspectionOutputs outs = server.collect([&] { return cancelled; });
    ASSERT_EQ(outs.size(), 1u);
    EXPECT_EQ(outs[0].output.stdout, "out 0");
  }
  {
    FakeServer server;
    server.took = std::vector<std::chrono::milliseconds>(28, 1ms);
    server.on_run = [&](std::size_t) {};
    EXPECT_EQ(server.collect([] { return false; }).size(), 28u);
  }
}

}  // namespace
}  // namespace mvd
