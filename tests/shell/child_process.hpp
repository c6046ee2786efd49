// Runs a program to its end in a process group of its own, with changes to
// the environment, and collects its output. The whole group is killed on
// every way out, and the wait is bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mvd::test {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not exit by itself
  bool timed_out = false;
  std::string out, err;
};

// env: name and value, or name and nothing to unset it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

ChildResult run_child(const std::vector<std::string>& argv, const EnvChanges& env,
                      std::chrono::milliseconds timeout);

}  // namespace mvd::test
