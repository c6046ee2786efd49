/*
 * Starts a program with posix_spawn as leader of a new process group and keeps the read end of a
 * pipe on its stdout. Both read calls drain that one pipe, so a byte taken by one is gone for the
 * other. Callers that want the output read it before wait(), because wait() kills whatever is left
 * of the group. The leader is reaped once, in kill_group(), and its status is kept for later
 * calls.
 */
#include "app/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace mvd::test {

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::pair<std::string, std::optional<std::string>>>& env) {
  // A map keeps one entry per name, so a change replaces the inherited value instead of adding a
  // second one.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) vars[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (const auto& [name, value] : env) {
    if (value) vars[name] = *value;
    else vars.erase(name);
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp and args only point into strings owned by env_strings and argv, which must stay unchanged
  // until the spawn.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int out[2];
  // Close-on-exec keeps both pipe ends out of the new program, while the copy made on descriptor 1
  // does not carry the flag. The parent closes its own write end after the spawn; otherwise reads
  // would never see the end of the output.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is what lets kill_group()
  // signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  out_ = out[0];
  pid_ = pid;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_group();
  if (out_ >= 0) ::close(out_);
}

std::optional<char> ChildProcess::read_byte(std::chrono::milliseconds limit) {
  if (out_ < 0) return std::nullopt;
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  char c;
  if (::read(out_, &c, 1) != 1) return std::nullopt;
  return c;
}

// One deadline covers all the reads, and running out of time returns what has arrived so far. The
// end comes only when every process holding the pipe's write end has closed it, descendants
// included.
std::string ChildProcess::read_all(std::chrono::milliseconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

int ChildProcess::kill_group() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return status_;
}

// The exit is checked before the deadline, so a zero limit still looks once. After a timeout the
// group is already reaped, and a later call returns the stored status of the kill.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    // Seen but not reaped: while the zombie lasts its group id cannot be
    // reused, so killing what is left of the group is safe.
    siginfo_t info{};
    // With WNOHANG the call also succeeds when nothing has exited, leaving si_pid at 0, hence the
    // pid comparison. The leader has already ended by then, so the kill that follows does not
    // alter its status.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      kill_group();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill_group();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

}  // namespace mvd::test
