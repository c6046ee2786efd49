// Real child processes: output capture, groups, kills, time limits and the
// death signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "platform/process_table.hpp"
#include "platform/shell_open.hpp"
#include "support/temp_dir.hpp"

namespace mvd::platform {
namespace {

using namespace std::chrono_literals;

ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  return spec;
}

// Waits (bounded) until the process id no longer names a live process.
bool gone_within(std::uint32_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return !process_alive(pid);
}

// Reads one line of a pipe within a bound.
std::string read_line(int fd, std::chrono::milliseconds bound) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    } else if (n == 0) {
      return line;
    }
  }
  return line;
}

TEST(ProcessRun, CapturesLargeOutputOfBothStreamsWhole) {
  const auto run = run_bounded(shell("head -c 20000 /dev/zero | tr '\\0' a; printf err >&2"), 10s);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status.state, ProcessState::Exited);
  EXPECT_EQ(run.status.exit_code, 0);
  EXPECT_EQ(run.out, std::string(20000, 'a'));
  EXPECT_EQ(run.err, "err");
}

TEST(ProcessRun, OutputPastTheCapIsDroppedWhileTheChildStillFinishes) {
  const auto run = run_bounded(shell("head -c 100000 /dev/zero"), 10s, 1000);
  ASSERT_TRUE(run.started);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out.size(), 1000u);
}

TEST(ProcessRun, AChildThatNeverEndsIsKilledWithItsGroupAtTheLimit) {
  const auto start = std::chrono::steady_clock::now();
  const auto run = run_bounded(shell("sleep 60 & echo $!; sleep 60"), 400ms);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(run.timed_out);
  EXPECT_LT(took, 30s) << "the child's minute was waited out";
  EXPECT_EQ(run.status.state, ProcessState::Exited);
  EXPECT_EQ(run.status.exit_code, 128 + SIGKILL);
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(run.out));
  EXPECT_TRUE(gone_within(grandchild, 2s)) << "the background child survived";
}

TEST(ProcessRun, AMissingProgramDoesNotStart) {
  auto run = run_bounded(ProcessSpec::of("mvd-no-such-program-here"), 1s);
  EXPECT_FALSE(run.started);
  EXPECT_FALSE(run.start_error.empty());
  auto child = ChildProcess::spawn(ProcessSpec::of("/nonexistent/dir/prog"));
  EXPECT_FALSE(child.ok());
  test::TempDir dir;
  dir.write("not-exec", "#!/bin/sh\n");
  EXPECT_FALSE(ChildProcess::spawn(ProcessSpec::of((dir / "not-exec").string())).ok());
}

TEST(ProcessRun, EnvironmentChangesAndWorkingFolderReachTheChild) {
  test::TempDir dir;
  ::setenv("MVD_TEST_DROPPED", "still-here", 1);
  auto spec = shell("printf '%s|%s|%s' \"$MVD_TEST_SET\" \"${MVD_TEST_DROPPED-unset}\" \"$(pwd -P)\"");
  spec.env_remove = {"MVD_TEST_DROPPED"};
  spec.env_set = {{"MVD_TEST_SET", "v1"}};
  spec.working_dir = dir.path();
  const auto run = run_bounded(spec, 10s);
  ::unsetenv("MVD_TEST_DROPPED");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.out, "v1|unset|" + std::filesystem::canonical(dir.path()).string());
}

// A program the system cannot start once the spawner has resolved it: the
// failure is the child's own, reported as a start failure, not as a run.
TEST(ProcessRun, AStartThatFailsInTheChildIsReportedWithTheSystemsText) {
  test::TempDir dir;
  dir.write("bad-interpreter", "#!/nonexistent/interpreter\n");
  std::filesystem::permissions(dir / "bad-interpreter", std::filesystem::perms::owner_all);
  auto no_dir = ProcessSpec::of("/bin/true");
  no_dir.working_dir = dir / "no-such-folder";
  const struct {
    const char* what;
    ProcessSpec spec;
  } cases[] = {
      {"interpreter missing", ProcessSpec::of((dir / "bad-interpreter").string())},
      {"working folder missing", no_dir},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(c.spec);
    ASSERT_FALSE(child.ok()) << c.what;
    EXPECT_NE(child.message().find("No such file or directory"), std::string::npos) << c.what << ": " << child.message();
    const auto run = run_bounded(c.spec, 5s);
    EXPECT_FALSE(run.started) << c.what;
  }
  // The spawner goes on starting programs afterwards.
  const auto run = run_bounded(shell("printf ok"), 5s);
  ASSERT_TRUE(run.started) << run.start_error;
  EXPECT_EQ(run.out, "ok");
}

// The child holds nothing of the program's but its three streams (another
// child's pipe and pidfd included), starts with no signal blocked and with
// SIGPIPE back to its default even where the program ignores it.
TEST(ChildProcess, StartsWithOnlyItsStreamsAndCleanSignals) {
  auto other = ChildProcess::spawn(shell("sleep 60"));
  ASSERT_TRUE(other.ok());
  const int other_out = (*other)->take_stdout();
  ASSERT_GE(other_out, 0);
  ASSERT_GE((*other)->exit_event_fd(), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(other_out, &st), 0);
  const std::string other_pipe = "pipe:[" + std::to_string(st.st_ino) + "]";

  struct sigaction ignore {}, previous_pipe {}, previous_usr1 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &previous_pipe);
  struct sigaction handled {};
  handled.sa_handler = [](int) {};
  ::sigaction(SIGUSR1, &handled, &previous_usr1);
  // A socket the program holds without close-on-exec stays out of children.
  int held[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, held), 0);
  ASSERT_EQ(::fstat(held[0], &st), 0);
  const std::string held_socket = "socket:[" + std::to_string(st.st_ino) + "]";
  const auto listing = run_bounded(ProcessSpec::of("/bin/ls", {"-l", "/proc/self/fd/"}), 10s);
  const auto status = run_bounded(ProcessSpec::of("/bin/grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"}), 10s);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
  ::sigaction(SIGUSR1, &previous_usr1, nullptr);
  ::close(other_out);
  ::close(held[0]);
  ::close(held[1]);
  ASSERT_TRUE(listing.started) << listing.start_error;
  ASSERT_TRUE(status.started) << status.start_error;
  ASSERT_EQ(listing.status.exit_code, 0) << listing.err;
  ASSERT_EQ(status.status.exit_code, 0) << status.err;

  std::vector<std::string> fds;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;  // "total 0"
    const auto name = line.rfind(' ', arrow - 1);
    const int n = std::stoi(line.substr(name + 1, arrow - name - 1));
    const std::string target = line.substr(arrow + 4);
    fds.push_back(target);
    EXPECT_NE(target, other_pipe) << "another child's pipe leaked as fd " << n;
    EXPECT_EQ(target.find("pidfd"), std::string::npos) << "a pidfd leaked as fd " << n;
    EXPECT_NE(target, held_socket) << "a descriptor without close-on-exec leaked as fd " << n;
    // Past the three streams only what ls opens itself: the folder it lists.
    if (n > 2) EXPECT_EQ(target.rfind("/proc/", 0), 0u) << line;
  }
  std::uint64_t blocked = ~0ull, ignored = ~0ull;
  std::istringstream status_lines(status.out);
  for (std::string line; std::getline(status_lines, line);) {
    if (line.rfind("SigBlk:", 0) == 0) blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  const std::string& run_out = status.out;
  EXPECT_GE(fds.size(), 3u) << listing.out;
  EXPECT_EQ(blocked, 0u) << run_out;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << run_out;
}

TEST(ChildProcess, QueryReportsRunningThenTheExitCodeOfAChildThatExitsAtOnce) {
  auto child = ChildProcess::spawn(shell("exit 3"));
  ASSERT_TRUE(child.ok()) << child.message();
  auto& p = **child;
  ASSERT_TRUE(p.wait_exit(5s));
  EXPECT_FALSE(p.running());
  EXPECT_EQ(p.exit_code(), 3);
  // Asked again, the answer stays the same.
  EXPECT_EQ(p.query().state, ProcessState::Exited);
  EXPECT_EQ(p.query().exit_code, 3);
}

TEST(ChildProcess, LeadsItsOwnGroupAndAKillTakesTheGrandchildToo) {
  auto spec = shell("sleep 60 & echo $!; sleep 60");
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok());
  auto& p = **child;
  EXPECT_EQ(::getpgid(p.pid()), p.pid());
  EXPECT_NE(::getpgid(p.pid()), ::getpgrp());
  const int out = p.take_stdout();
  ASSERT_GE(out, 0);
  EXPECT_EQ(p.take_stdout(), -1);
  const std::string line = read_line(out, 5s);
  ::close(out);
  ASSERT_FALSE(line.empty());
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(line));
  EXPECT_EQ(::getpgid(static_cast<pid_t>(grandchild)), p.pid());
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.exit_code(), std::nullopt);

  p.kill_group();
  ASSERT_TRUE(p.wait_exit(5s));
  EXPECT_EQ(p.exit_code(), 128 + SIGKILL);
  EXPECT_TRUE(gone_within(grandchild, 2s));
  // Nothing of the group is left, not even a zombie.
  EXPECT_TRUE(p.wait_group_end(2s));
  EXPECT_NE(::kill(-p.pid(), 0), 0);
}

TEST(ChildProcess, TheGroupEndsWithItsLastMemberNotWithItsLeader) {
  auto child = ChildProcess::spawn(shell("sleep 60 & echo $!"));
  ASSERT_TRUE(child.ok());
  auto& p = **child;
  const int out = p.take_stdout();
  ASSERT_GE(out, 0);
  const std::string line = read_line(out, 5s);
  ::close(out);
  ASSERT_FALSE(line.empty());
  ASSERT_TRUE(p.wait_exit(5s));
  EXPECT_EQ(p.exit_code(), 0);
  EXPECT_FALSE(p.wait_group_end(200ms)) << "the leader's child still lives";
  EXPECT_EQ(::getpgid(static_cast<pid_t>(std::stoul(line))), p.pid());
  p.kill_group();
  EXPECT_TRUE(p.wait_group_end(2s));
  EXPECT_NE(::kill(-p.pid(), 0), 0);
}

TEST(ChildProcess, ReleasingAChildKillsItsGroup) {
  std::uint32_t leader = 0, grandchild = 0;
  {
    auto child = ChildProcess::spawn(shell("sleep 60 & echo $!; sleep 60"));
    ASSERT_TRUE(child.ok());
    leader = static_cast<std::uint32_t>((*child)->pid());
    const int out = (*child)->take_stdout();
    grandchild = static_cast<std::uint32_t>(std::stoul(read_line(out, 5s)));
    ::close(out);
  }
  EXPECT_TRUE(gone_within(leader, 2s));
  EXPECT_TRUE(gone_within(grandchild, 2s));
}

TEST(ChildProcess, StandardErrorCanGoToAFile) {
  test::TempDir dir;
  auto spec = shell("echo to-err >&2; echo to-out");
  spec.stdout_mode = StreamMode::Null;
  spec.stderr_mode = StreamMode::File;
  spec.stderr_file = dir / "err.log";
  dir.write("err.log", "old content that must go\n");
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.message();
  ASSERT_TRUE((*child)->wait_exit(5s));
  EXPECT_EQ(dir.read("err.log"), "to-err\n");
  EXPECT_EQ((*child)->take_stdout(), -1);
}

// True once /proc has no entry at all for pid: not even a zombie.
bool vanished_within(std::uint32_t pid, std::chrono::milliseconds bound) {
  const auto entry = "/proc/" + std::to_string(pid);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::filesystem::exists(entry)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The program is the subreaper: what its children leave behind comes back
// to it and must not stay a zombie. None of the children is asked about
// until their orphans are gone, so only the reaper can have collected them,
// and each child's own exit status must still reach its owner afterwards.
TEST(Reaper, OrphansAreCollectedWhileEveryChildKeepsItsExitStatus) {
  std::vector<std::unique_ptr<ChildProcess>> children;
  std::vector<std::uint32_t> orphans;
  for (int code = 3; code < 9; ++code) {
    auto child = ChildProcess::spawn(shell("sleep 0.3 & echo $!; exit " + std::to_string(code)));
    ASSERT_TRUE(child.ok()) << child.message();
    const int out = (*child)->take_stdout();
    orphans.push_back(static_cast<std::uint32_t>(std::stoul(read_line(out, 5s))));
    ::close(out);
    children.push_back(std::move(child).value());
  }
  // One that left every group the program started ends after the grace.
  auto setsid = ChildProcess::spawn(shell("setsid sleep 0.2 & echo $!"));
  ASSERT_TRUE(setsid.ok());
  const int out = (*setsid)->take_stdout();
  const auto loose = static_cast<std::uint32_t>(std::stoul(read_line(out, 5s)));
  ::close(out);

  for (auto pid : orphans) EXPECT_TRUE(vanished_within(pid, 5s)) << pid << " stayed a zombie";
  EXPECT_TRUE(vanished_within(loose, kUnclaimedChildGrace + 5s)) << "an orphan in a session of its own stayed";
  for (std::size_t i = 0; i < children.size(); ++i) {
    ASSERT_TRUE(children[i]->wait_exit(5s));
    EXPECT_EQ(children[i]->exit_code(), static_cast<int>(i) + 3) << "the reaper took a child's status";
  }
  EXPECT_EQ((*setsid)->exit_code(), 0);
}

// A program opened detached (xdg-open) is collected with whatever it leaves.
TEST(Reaper, ADetachedProgramAndWhatItLeavesAreCollected) {
  test::TempDir dir;
  const auto pids = dir / "pids";
  ASSERT_TRUE(spawn_detached("/bin/sh", {"-c", "sleep 0.3 & echo $$ $! > \"$0\"", pids.string()}).ok());
  std::string text;
  for (int i = 0; i < 500 && text.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    if (std::filesystem::exists(pids)) text = dir.read("pids");
  }
  ASSERT_NE(text.find('\n'), std::string::npos) << "the detached program never wrote";
  const auto space = text.find(' ');
  const auto leader = static_cast<std::uint32_t>(std::stoul(text.substr(0, space)));
  const auto orphan = static_cast<std::uint32_t>(std::stoul(text.substr(space + 1)));
  EXPECT_TRUE(vanished_within(leader, 5s));
  EXPECT_TRUE(vanished_within(orphan, 5s));
}

// A child started by other code (the toolkit's own) keeps its status for
// its own waiter: the reaper leaves it a grace.
TEST(Reaper, AChildOfOtherCodeKeepsItsStatusForItsWaiter) {
  (void)run_bounded(shell("exit 0"), 5s);  // the reaper runs
  char arg0[] = "/bin/sh", arg1[] = "-c", arg2[] = "exit 5";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  std::this_thread::sleep_for(300ms);  // several passes of the reaper
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST(ProcessTable, KillProcessTreeEndsTheProcessAndItsDescendants) {
  auto child = ChildProcess::spawn(shell("sleep 60 & echo $!; sleep 60"));
  ASSERT_TRUE(child.ok());
  const int out = (*child)->take_stdout();
  const auto grandchild = static_cast<std::uint32_t>(std::stoul(read_line(out, 5s)));
  ::close(out);
  kill_process_tree(static_cast<std::uint32_t>((*child)->pid()));
  EXPECT_TRUE((*child)->wait_exit(5s));
  EXPECT_TRUE(gone_within(grandchild, 2s));
}

TEST(ProcessTable, ListsLiveProcessesWithTheirLinuxNamesAndArguments) {
  auto child = ChildProcess::spawn(ProcessSpec::of("sleep", {"30"}));
  ASSERT_TRUE(child.ok());
  const auto pid = static_cast<std::uint32_t>((*child)->pid());
  // The spawn returns once the child has begun its exec; the kernel sets up
  // the new name and argument area a moment later, and until then they read
  // as the parent's name and nothing.
  auto args = process_arguments(pid);
  for (int i = 0; i < 400 && args.empty(); ++i) {
    std::this_thread::sleep_for(5ms);
    args = process_arguments(pid);
  }
  auto all = list_processes();
  ASSERT_TRUE(all.ok());
  bool found = false;
  for (const auto& e : *all) found = found || (e.pid == pid && e.name == "sleep");
  EXPECT_TRUE(found);
  EXPECT_EQ(args, (std::vector<std::string>{"sleep", "30"}));
  EXPECT_TRUE(process_executable(pid).ends_with("sleep")) << process_executable(pid);
  EXPECT_TRUE(process_alive(pid));
  (*child)->kill_group();
  ASSERT_TRUE((*child)->wait_exit(5s));
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(list_processes("/nonexistent-proc").ok());
}

// A parent program that starts a child and ends: the child must die with it.
TEST(ChildProcess, DiesWhenTheProgramThatStartedItEnds) {
  if (std::getenv("MVD_PROCESS_TEST_PARENT")) {
    auto child = ChildProcess::spawn(ProcessSpec::of("sleep", {"60"}));
    if (child.ok()) std::printf("child-pid=%d\n", (*child)->pid());
    std::fflush(stdout);
    std::_Exit(0);  // no destructor: only the death signal may end the child
  }
  ProcessSpec parent;
  parent.program = std::filesystem::read_symlink("/proc/self/exe").string();
  parent.args = {"--gtest_filter=ChildProcess.DiesWhenTheProgramThatStartedItEnds"};
  parent.env_set = {{"MVD_PROCESS_TEST_PARENT", "1"}};
  const auto run = run_bounded(parent, 20s);
  ASSERT_TRUE(run.started);
  const auto at = run.out.find("child-pid=");
  ASSERT_NE(at, std::string::npos) << run.out << run.err;
  const auto orphan = static_cast<std::uint32_t>(std::stoul(run.out.substr(at + 10)));
  EXPECT_TRUE(gone_within(orphan, 3s)) << "the child outlived its program";
  if (process_alive(orphan)) ::kill(static_cast<pid_t>(orphan), SIGKILL);
}

TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  EXPECT_EQ(decode_utf8_lossy("plain"), "plain");
  EXPECT_EQ(decode_utf8_lossy("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(decode_utf8_lossy("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf8_lossy("\xA9z"), "\xEF\xBF\xBDz");
  EXPECT_EQ(decode_utf8_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");        // truncated three-byte form
  EXPECT_EQ(decode_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(decode_utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

TEST(OutputTail, KeepsTheLastBytesFromACharacterStart) {
  OutputTail ascii;
  for (int i = 0; i < 40; ++i) ascii.append(std::string(500, static_cast<char>('a' + i % 26)));
  const std::string t = ascii.text();
  ASSERT_EQ(t.size(), 12000u);
  EXPECT_EQ(t.substr(0, 500), std::string(500, static_cast<char>('a' + 16 % 26)));

  // The cut falls on the last byte of a three-byte character and moves on.
  OutputTail wide;
  std::string euros = "x";
  for (int i = 0; i < 4000; ++i) euros += "\xE2\x82\xAC";
  wide.append(euros + "ab");
  EXPECT_EQ(wide.text().size(), 11999u);
  EXPECT_EQ(wide.text().substr(0, 3), "\xE2\x82\xAC");

  // A character split across two chunks becomes two replacements.
  OutputTail split;
  split.append("x\xC3");
  split.append("\xA9y");
  EXPECT_EQ(split.text(), "x\xEF\xBF\xBD\xEF\xBF\xBDy");
}

TEST(OutputTail, AReaderThreadDrainsTheChildsOutput) {
  auto child = ChildProcess::spawn(shell("head -c 20000 /dev/zero | tr '\\0' b"));
  ASSERT_TRUE(child.ok());
  auto tail = std::make_shared<OutputTail>();
  auto reader = start_output_reader((*child)->take_stdout(), tail);
  ASSERT_TRUE((*child)->wait_exit(10s));
  reader.join();
  EXPECT_EQ(tail->text(), std::string(12000, 'b'));
}

}  // namespace
}  // namespace mvd::platform

namespace mvd::platform {
namespace {

// A waiter is woken by the word however the chunks split it, and only once
// for one mention; other output does not wake it.
TEST(OutputTail, WaitListeningHearsTheWordAcrossChunksOnce) {
  const std::vector<std::vector<std::string>> splits = {
      {"main: server is listening on http://127.0.0.1:8080\n"},
      {"main: server is list", "ening on http://127.0.0.1:8080\n"},
      {"l", "istenin", "g"},
      {std::string(12100, 'x'), "listening"},  // past the tail's limit
  };
  for (const auto& chunks : splits) {
    OutputTail tail;
    tail.append("loading model\n");
    EXPECT_FALSE(tail.wait_listening(1ms));
    std::thread writer([&] {
      for (const auto& c : chunks) tail.append(c);
    });
    EXPECT_TRUE(tail.wait_listening(60s)) << chunks.front().substr(0, 40);
    writer.join();
    EXPECT_FALSE(tail.wait_listening(1ms));
    tail.append("srv  update_slots: all slots are idle\n");
    EXPECT_FALSE(tail.wait_listening(1ms));
  }
}

}  // namespace
}  // namespace mvd::platform

namespace mvd::platform {
namespace {

// Everything the master gives until the slave side is gone (EIO), or until
// the output holds `until_seen` when it is given, bounded.
std::string drain_master(int master, std::chrono::milliseconds bound, std::string_view until_seen = {}) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + bound;
  char buf[4096];
  while (std::chrono::steady_clock::now() < until) {
    if (!until_seen.empty() && out.find(until_seen) != std::string::npos) break;
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  return out;
}

TEST(PtySpawn, TheChildLeadsASessionOnThePtyOfTheGivenSize) {
  ProcessSpec spec = ProcessSpec::of("/bin/sh", {"-c", "test -t 0 && test -t 1 && test -t 2 && echo tty-ok; stty size; "
                                                 "read line; echo got-$line"});
  spec.pty = PtySize{30, 100};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.message();
  ChildProcess& c = **child;
  const int master = c.take_pty_master();
  ASSERT_GE(master, 0);
  EXPECT_EQ(c.take_pty_master(), -1);
  EXPECT_TRUE(c.pty_slave_path().starts_with("/dev/pts/")) << c.pty_slave_path();
  struct stat st {};
  ASSERT_EQ(::stat(c.pty_slave_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_rdev, c.pty_device());
  const auto stat = process_stat(static_cast<std::uint32_t>(c.pid()));
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->session, static_cast<std::uint32_t>(c.pid()));
  EXPECT_EQ(stat->pgrp, static_cast<std::uint32_t>(c.pid()));
  EXPECT_EQ(stat->tty, static_cast<std::uint64_t>(c.pty_device()));
  // Nothing but the three streams reached the child: no master, no slave copy.
  std::size_t fds = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(c.pid()) + "/fd")) {
    (void)e;
    ++fds;
  }
  EXPECT_LE(fds, 4u);  // 0, 1, 2 and at most the shell's own script descriptor
  // The line is written once the size is printed: the terminal echoes it
  // at once, and an earlier echo would land between the child's lines.
  std::string out = drain_master(master, 10s, "30 100\r\n");
  ASSERT_EQ(::write(master, "hello\n", 6), 6);
  out += drain_master(master, 10s);
  EXPECT_NE(out.find("tty-ok\r\n30 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("got-hello\r\n"), std::string::npos) << out;
  EXPECT_TRUE(c.wait_exit(5s));
  EXPECT_EQ(c.query().exit_code, 0);
  ::close(master);
}

TEST(PtySpawn, ResizeReachesTheChildAndAMissingProgramFails) {
  ProcessSpec spec = ProcessSpec::of("/bin/sh", {"-c", "read line; stty size"});
  spec.pty = PtySize{};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child.ok()) << child.message();
  const int master = (*child)->take_pty_master();
  ASSERT_TRUE(resize_pty(master, PtySize{7, 33}).ok());
  ASSERT_EQ(::write(master, "\n", 1), 1);
  EXPECT_NE(drain_master(master, 10s).find("7 33\r\n"), std::string::npos);
  ::close(master);
  EXPECT_FALSE(resize_pty(-1, PtySize{}).ok());

  ProcessSpec missing = ProcessSpec::of("/nonexistent/bash");
  missing.pty = PtySize{};
  auto failed = ChildProcess::spawn(missing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "No such file or directory");
}

}  // namespace
}  // namespace mvd::platform
