// Controlled runs against bare references in the same process, interleaved:
// a run of /bin/true against posix_spawn plus waitpid (target <= 1.5), and
// draining a child that writes 100 MB against the same writer piped into
// cat > /dev/null (target <= 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent/tasks/controlled_command.hpp"
#include "support/bench_support.hpp"

// POSIX leaves this declaration to the program. Passing it on gives the children the environment
// of this process.
extern char** environ;

namespace {

// The text "100000000", used as the byte count for `head` on both sides, so they move the same
// amount.
const std::string kMegabytes = std::to_string(100 * 1000 * 1000);

// Takes the strings by value because posix_spawn wants writable pointers, which stay valid until
// the call returns. The list must end in a null pointer. The first entry must be a path, as PATH
// is not searched. Returns -1 on failure, which reap turns into false.
pid_t spawn(std::vector<std::string> argv, posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], actions, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

// True only for a normal exit with code 0; death by a signal is false. The test for pid > 0 comes
// first because waitpid(-1) would wait for any child.
bool reap(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool bare_true() { return reap(spawn({"/bin/true"}, nullptr)); }

bool bare_pipe_to_cat() {
  int p[2];
  // With O_CLOEXEC neither child keeps the original pipe ends; the copies made by dup2 stay open.
  // Otherwise `cat` would hold a write end of its own input and never see its end.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t writer, reader;
  posix_spawn_file_actions_init(&writer);
  posix_spawn_file_actions_adddup2(&writer, p[1], 1);
  posix_spawn_file_actions_init(&reader);
  posix_spawn_file_actions_adddup2(&reader, p[0], 0);
  posix_spawn_file_actions_addopen(&reader, 1, "/dev/null", O_WRONLY, 0);
  const pid_t head = spawn({"/usr/bin/head", "-c", kMegabytes, "/dev/zero"}, &writer);
  const pid_t cat = spawn({"/bin/cat"}, &reader);
  ::close(p[0]);
  ::close(p[1]);
  posix_spawn_file_actions_destroy(&writer);
  posix_spawn_file_actions_destroy(&reader);
  // By now the parent has closed its own two ends, without which `cat` would wait for input
  // forever. Both children are reaped before the results are combined, so a failed writer does not
  // leave the reader behind as a zombie.
  const bool a = reap(head), b = reap(cat);
  return a && b;
}

void BM_run_true(benchmark::State& state) {
  const mvd::ControlledCommandSpec spec{"/bin/true", {}, "/", false};
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] { return mvd::run_controlled_process(spec, std::chrono::seconds(10), nullptr).status == "PASSED"; },
      "bare_ms", bare_true);
}
BENCHMARK(BM_run_true)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_drain_100mb(benchmark::State& state) {
  const mvd::ControlledCommandSpec spec{"/usr/bin/head", {"-c", kMegabytes, "/dev/zero"}, "/", false};
  mvd::bench::interleaved_median_ratio(
      state, "ours_ms",
      [&] {
        const auto out = mvd::run_controlled_process(spec, std::chrono::seconds(60), nullptr);
        // Also requires the truncated flag, so a round counts only if the run reports that it did
        // not keep the whole output.
        return out.status == "PASSED" && out.truncated;
      },
      "bare_ms", bare_pipe_to_cat);
}
BENCHMARK(BM_drain_100mb)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// Takes the counters by value because operator[] on the map is not const. An empty map, as when a
// filter left the benchmark out, prints nothing.
void line(const char* what, const char* bare, double target, benchmark::UserCounters c) {
  if (c.empty()) return;
  std::printf("%s: %.3f ms; %s: %.3f ms; ratio %.2f (target <= %.1f)\n", what, double(c["ours_ms"]), bare,
              double(c["bare_ms"]), double(c["ratio"]), target);
}

void print_summary(const mvd::bench::Runs& runs) {
  line("run_controlled_process(/bin/true)", "posix_spawn + waitpid", 1.5, runs.counters_of("BM_run_true"));
  line("drain of 100 MB written by a child", "the same piped into cat > /dev/null", 1.2,
       runs.counters_of("BM_drain_100mb"));
}

}  // namespace

int main(int argc, char** argv) { return mvd::bench::run_with_summary(argc, argv, print_summary); }
