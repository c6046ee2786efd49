/*
 * Starts a program as leader of a new process group, so that its pid also names the group and one
 * signal reaches the children that stay in it. alive() and stop() both collect the leader through
 * reap(), which remembers the result so that it is not waited for twice.
 */
#include "support/server_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <errno.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace mvd::test {

using namespace std::chrono_literals;

ServerGroup::ServerGroup(const std::vector<std::string>& argv, const std::filesystem::path& output) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in order: stderr duplicates the file just opened and shares its offset, so the two
  // streams do not overwrite each other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // No PATH search: argv[0] must be a path.
  if (posix_spawn(&pid_, args[0], &fa, &attr, args.data(), environ) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

// The program's reaper may have collected it first (it is no one's child
// there), which leaves nothing to wait for.
void ServerGroup::reap() {
  if (reaped_) return;
  const pid_t got = waitpid(pid_, nullptr, WNOHANG);
  if (got == pid_ || (got < 0 && errno == ECHILD)) reaped_ = true;
}

bool ServerGroup::alive() {
  if (pid_ <= 0 || reaped_) return false;
  reap();
  return !reaped_;
}

bool ServerGroup::stop() {
  // After a failed start, -pid_ would be 1, another process's id.
  if (pid_ <= 0) return true;
  kill(-pid_, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    reap();
    // Reaping covers only the leader; signal 0 fails once the group has no members left.
    if (reaped_ && kill(-pid_, 0) != 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace mvd::test
