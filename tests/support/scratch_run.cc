// mvd-scratch-run: runs a command with its own scratch folders (see
// scratch_env.hpp) and removes them afterwards. The page tests and any tool
// run in the tests go through it:
//   mvd-scratch-run <program> [args...]
// The exit code is the command's (128 + the signal when one ended it).
// SIGINT and SIGTERM are passed on to the command's process group.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/scratch_env.hpp"

extern char** environ;

namespace {

volatile sig_atomic_t g_child = 0;

void pass_on(int sig) {
  if (g_child > 0) ::kill(-g_child, sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: mvd-scratch-run <program> [args...]\n", stderr);
    return 2;
  }
  int code = 127;
  {
    const mvd::test::ScratchEnv scratch;
    scratch.apply();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group, so a stop reaches everything it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[1], nullptr, &attr, argv + 1, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      std::fprintf(stderr, "mvd-scratch-run: cannot run %s: %s\n", argv[1], std::strerror(rc));
    } else {
      g_child = pid;
      struct sigaction sa {};
      sa.sa_handler = pass_on;
      sigaction(SIGINT, &sa, nullptr);
      sigaction(SIGTERM, &sa, nullptr);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      // Whatever the command left behind in its group goes with the folders.
      ::kill(-pid, SIGKILL);
    }
  }
  return code;
}
