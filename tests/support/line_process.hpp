// A child process spoken to one line at a time over pipes (the serde
// oracle, later the command driver). The child and its process group are
// killed on destruction.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace mvd::test {

class LineProcess {
 public:
  explicit LineProcess(const std::vector<std::string>& argv);
  ~LineProcess();
  LineProcess(const LineProcess&) = delete;
  LineProcess& operator=(const LineProcess&) = delete;

  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Sends one line and waits (bounded) for one line back.
  std::optional<std::string> ask(const std::string& line, int timeout_ms = 10000);
  // The two halves of ask, for answers that come in another order.
  bool send(const std::string& line);
  std::optional<std::string> read_line(int timeout_ms = 10000);
  // Waits (bounded) for the child to end: its exit code, 128 + the signal,
  // or -1 when it still runs.
  int wait_exit(int timeout_ms);
  // Closes the child's standard input (its end of the conversation).
  void close_input();

 private:
  int pid_ = -1;
  int group_ = -1;  // the child's process group, kept after it is reaped
  int in_ = -1;   // child's stdin
  int out_ = -1;  // child's stdout
  std::string buffer_;
};

// The serde_json oracle, or nullopt when it was not built here.
std::optional<std::string> serde_oracle_path();

}  // namespace mvd::test
