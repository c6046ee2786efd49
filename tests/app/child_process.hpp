// A child program in its own process group, its stdout piped back. The whole
// group is killed and reaped on destruction, so no test leaves one behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mvd::test {

class ChildProcess {
 public:
  // `env` changes the inherited environment: a value sets, nothing unsets.
  ChildProcess(const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits up to `limit` for one byte of output; nothing at the end of the
  // output or when time runs out.
  std::optional<char> read_byte(std::chrono::milliseconds limit);
  // All output up to the end of the stream, waiting up to `limit` in all.
  std::string read_all(std::chrono::milliseconds limit);
  // Kills the whole group and returns the wait status.
  int kill_group();
  // Waits up to `limit` for the exit; the wait status, or nothing (the group
  // is then killed).
  std::optional<int> wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace mvd::test
