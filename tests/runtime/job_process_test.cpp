// Server processes with their output tail, measurement runs with their error
// log, and the bounded terminate.
#include <algorithm>
#include <chrono>
#include <string>

#include "platform/process_table.hpp"
#include "runtime/job_process.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace mvd {
namespace {

using namespace std::chrono_literals;

TEST(JobProcess, ServerOutputOfBothStreamsEndsInOneTail) {
  // Both streams whole while they fit; past the cap, the last bytes in the
  // order the two readers took them (not the order they were written).
  struct Case {
    int out, err;
    std::size_t size;
    long min_out, min_err;
  };
  for (const auto& c : {Case{3000, 2000, 5000u, 3000, 2000}, Case{15000, 5000, 12000u, 7000, 0}}) {
    const auto script = "head -c " + std::to_string(c.out) + " /dev/zero | tr '\\0' o; head -c " +
                        std::to_string(c.err) + " /dev/zero | tr '\\0' e >&2; exit 4";
    auto job = spawn_server_process("/bin/sh", {"-c", script}, {}, {});
    ASSERT_TRUE(job.ok()) << job.message();
    ASSERT_EQ(job->readers.size(), 2u);
    const auto text = process_collect_output(*job);
    const auto outs = std::count(text.begin(), text.end(), 'o');
    const auto errs = std::count(text.begin(), text.end(), 'e');
    EXPECT_EQ(text.size(), c.size) << script;
    EXPECT_EQ(outs + errs, static_cast<long>(c.size)) << script;
    EXPECT_GE(outs, c.min_out) << script;
    EXPECT_GE(errs, c.min_err) << script;
    EXPECT_TRUE(job->readers.empty());
    EXPECT_EQ(process_exit_code(*job), 4);
    EXPECT_FALSE(process_running(*job));
  }
}

TEST(JobProcess, SpawnFailuresComeBackAsTheSystemsText) {
  auto job = spawn_server_process("/nonexistent/llama-server", {}, {}, {});
  EXPECT_FALSE(job.ok());
  EXPECT_EQ(job.message(), "No such file or directory");
}

TEST(JobProcess, MeasurementRunsSendStandardErrorToAFreshLog) {
  test::TempDir dir;
  const auto log = dir / "deep" / "er" / "run.log";
  auto job = spawn_in_job("/bin/sh", {"-c", "echo out; echo \"err $MVD_RUN_X $(pwd -P)\" >&2"}, {{"MVD_RUN_X", "7"}},
                          dir.path(), log);
  ASSERT_TRUE(job.ok()) << job.message();
  EXPECT_TRUE(job->readers.empty());
  EXPECT_FALSE(job->output_tail);
  ASSERT_TRUE(job->process->wait_exit(5s));
  EXPECT_EQ(test::read_file(log), "err 7 " + std::filesystem::canonical(dir.path()).string() + "\n");
  test::write_file(log, "previous run\n");
  auto again = spawn_in_job("/bin/true", {}, {}, dir.path(), log);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->process->wait_exit(5s));
  EXPECT_EQ(test::read_file(log), "") << "an existing log is emptied";
  // A log that cannot be opened is the result, before any start.
  std::filesystem::create_directory(dir / "a-folder.log");
  EXPECT_FALSE(spawn_in_job("/bin/true", {}, {}, dir.path(), dir / "a-folder.log").ok());
  // A link at the log's path is refused: the file it points to keeps its text.
  test::write_file(dir / "precious", "keep\n");
  std::filesystem::create_symlink(dir / "precious", dir / "linked.log");
  EXPECT_FALSE(spawn_in_job("/bin/sh", {"-c", "echo over >&2"}, {}, dir.path(), dir / "linked.log").ok());
  EXPECT_EQ(test::read_file(dir / "precious"), "keep\n");
}

TEST(JobProcess, TerminateIsImmediateForAnEndedProcessAndEndsTheGroupOtherwise) {
  auto done = spawn_server_process("/bin/true", {}, {}, {});
  ASSERT_TRUE(done.ok());
  ASSERT_TRUE(done->process->wait_exit(5s));
  // The group is seen gone at the first look, so terminate has nothing to
  // wait for; it returns well inside its own 2 s wait.
  EXPECT_TRUE(done->process->wait_group_end(0ms));
  auto start = std::chrono::steady_clock::now();
  job_terminate(*done);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto busy = spawn_server_process("/bin/sh", {"-c", "trap '' TERM; sleep 600 & sleep 600"}, {}, {});
  ASSERT_TRUE(busy.ok());
  EXPECT_TRUE(process_running(*busy));
  EXPECT_EQ(process_exit_code(*busy), std::nullopt);
  const auto pid = process_id(*busy);
  start = std::chrono::steady_clock::now();
  job_terminate(*busy);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_FALSE(process_running(*busy));
  EXPECT_EQ(process_exit_code(*busy), 128 + 9) << "ended by SIGKILL";
  EXPECT_FALSE(platform::process_alive(pid));
  EXPECT_NE(::kill(-static_cast<pid_t>(pid), 0), 0) << "nothing of the group is left";
}

}  // namespace
}  // namespace mvd
