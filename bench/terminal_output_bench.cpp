// A workspace terminal whose first input is `yes | head -c 100M`, timed
// until its output total stops growing, against the same command's output
// read bare from a pty in 8 KiB chunks (target <= 1.2) and from a bare pipe
// (printed only: it shows the kernel's tty cost, which is not ours).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/bench_support.hpp"
#include "workspace/terminals/workspace_terminal.hpp"

extern char** environ;

namespace {

using mvd::bench::Clock;
using mvd::bench::seconds;

constexpr const char* kCommand = "yes | head -c 100M";
constexpr std::uint64_t kBytes = 100ull << 20;

// Spawns the command with its output on `out_fd`, reads `read_fd` in 8 KiB
// chunks to its end; the bytes read.
std::uint64_t bare_read(int read_fd, int out_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addclose(&actions, read_fd);
  const char* argv[] = {"/bin/sh", "-c", kCommand, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_fd);
  if (rc != 0) return 0;
  std::uint64_t total = 0;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n > 0) total += static_cast<std::uint64_t>(n);
    else if (n < 0 && errno == EINTR) continue;
    else break;  // end of the pipe, or EIO once the pty's slave is gone
  }
  ::close(read_fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total;
}

bool bare_pty() {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return false;
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  return bare_read(master, slave) >= kBytes;
}

bool bare_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  const int w = ::dup(p[1]);  // the spawn's copy loses close-on-exec
  ::close(p[1]);
  return bare_read(p[0], w) >= kBytes;
}

// Until the total has not grown for 100 ms; the time of its last growth.
bool through_terminal(double& elapsed) {
  mvd::bench::BenchDir dir("mvd-terminal-bench");
  const auto t0 = Clock::now();
  auto opened = mvd::workspace::open_workspace_terminal(dir.path.string(), "bash", "bench", std::string(kCommand));
  if (!opened) return false;
  std::uint64_t last = 0;
  auto grew = Clock::now();
  while (Clock::now() - grew < std::chrono::milliseconds(100)) {
    auto r = mvd::workspace::workspace_terminal_read(opened->id, dir.path.string(), UINT64_MAX);
    if (!r) return false;
    if (r->cursor != last) {
      last = r->cursor;
      grew = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  elapsed = seconds(grew - t0);
  (void)mvd::workspace::workspace_terminal_close(opened->id, dir.path.string());
  return last >= kBytes;
}

void BM_terminal_output_against_bare_pty(benchmark::State& state) {
  std::vector<double> ours, pty, pipe;
  for (auto _ : state) {
    double o = 0;
    if (!through_terminal(o)) {
      state.SkipWithError("the terminal failed");
      return;
    }
    auto t = Clock::now();
    if (!bare_pty()) {
      state.SkipWithError("the bare pty failed");
      return;
    }
    pty.push_back(seconds(Clock::now() - t));
    t = Clock::now();
    if (!bare_pipe()) {
      state.SkipWithError("the bare pipe failed");
      return;
    }
    pipe.push_back(seconds(Clock::now() - t));
    ours.push_back(o);
    state.SetIterationTime(o);
  }
  mvd::bench::set_median_ratio(state, "terminal_ms", ours, "bare_pty_ms", pty);
  state.counters["bare_pipe_ms"] = mvd::bench::median(pipe) * 1000;
  state.counters["pty_over_pipe"] = mvd::bench::median(pty) / mvd::bench::median(pipe);
}
BENCHMARK(BM_terminal_output_against_bare_pty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void print_summary(const mvd::bench::Runs& runs) {
  auto c = runs.counters_of("BM_terminal_output_against_bare_pty");
  if (c.empty()) return;
  std::printf("100 MiB through a terminal (median): %.1f ms; bare pty: %.1f ms; bare pipe: %.1f ms\n",
              double(c["terminal_ms"]), double(c["bare_pty_ms"]), double(c["bare_pipe_ms"]));
  std::printf("terminal/bare pty time ratio (medians): %.2f (target <= 1.20)\n", double(c["ratio"]));
  std::printf("bare pty/bare pipe (the kernel's tty cost): %.2f\n", double(c["pty_over_pipe"]));
}

}  // namespace

int main(int argc, char** argv) {
  const int rc = mvd::bench::run_with_summary(argc, argv, print_summary);
  mvd::workspace::close_all_terminals();
  return rc;
}
