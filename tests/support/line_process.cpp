/*
 * Talks to a spawned child over two pipes, one into its standard input and one out of its standard
 * output. The constructor starts the child, send writes a whole line, and read_line collects
 * chunks in buffer_ until a line is complete. A positive pid_ marks a child not yet reaped. When
 * the pipes or the spawn fail it stays -1, so the calls that talk to the child or wait for it
 * return at once.
 */
#include "support/line_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace mvd::test {

LineProcess::LineProcess(const std::vector<std::string>& argv) {
  int to_child[2], from_child[2];
  // Close-on-exec keeps the pipe ends out of the child; the dup2 actions below clear the flag on
  // its descriptors 0 and 1. An inherited write end of its own input would keep the child from
  // seeing end of file.
  if (pipe2(to_child, O_CLOEXEC) != 0) return;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Its own process group: what it starts (with-xvfb's Xvfb, a window's web
  // processes) ends with it instead of outliving the test.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends: while it held the write end of the output pipe, read_line
  // would never see end of file.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  pid_ = pid;
  group_ = pid;
  // Holds for the whole process: writing to a child that has gone then makes write fail, and send
  // return false, instead of ending the test by signal.
  signal(SIGPIPE, SIG_IGN);
}

LineProcess::~LineProcess() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  // The whole group, also when the child itself already ended.
  if (group_ > 0) kill(-group_, SIGKILL);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

void LineProcess::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

bool LineProcess::send(const std::string& line) {
  if (pid_ <= 0) return false;
  std::string msg = line + "\n";
  std::size_t sent = 0;
  while (sent < msg.size()) {
    ssize_t n = write(in_, msg.data() + sent, msg.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> LineProcess::read_line(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string out = buffer_.substr(0, nl);
      // Bytes after the line stay for the next call: "a\nb\n" gives "a" and leaves "b\n".
      buffer_.erase(0, nl + 1);
      return out;
    }
    // Computed anew on each pass, so a child that trickles bytes cannot stretch the limit. A
    // remainder under 1 ms rounds down to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[65536];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> LineProcess::ask(const std::string& line, int timeout_ms) {
  if (!send(line)) return std::nullopt;
  return read_line(timeout_ms);
}

int LineProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // The id may be reused once reaped, so the destructor must not wait on it. From here send
      // and read_line refuse too: read the output that matters before this call.
      pid_ = -1;
      // An exit code of 3 gives 3; an end by SIGKILL (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    usleep(20000);
  }
}

std::optional<std::string> serde_oracle_path() {
  if (const char* env = std::getenv("MVD_SERDE_ORACLE"); env && std::filesystem::exists(env)) return env;
  auto p = std::filesystem::path(MVD_BUILD_DIR) / "serde-oracle/release/serde-oracle";
  if (std::filesystem::exists(p)) return p.string();
  return std::nullopt;
}

}  // namespace mvd::test
