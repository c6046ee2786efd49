// A server started bare with posix_spawn in its own process group, stdin
// from /dev/null and stdout and stderr to one file (created or emptied); the
// whole group is killed and reaped on destruction.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mvd::test {

class ServerGroup {
 public:
  ServerGroup(const std::vector<std::string>& argv, const std::filesystem::path& output);
  ~ServerGroup() { stop(); }
  ServerGroup(const ServerGroup&) = delete;
  ServerGroup& operator=(const ServerGroup&) = delete;

  bool started() const { return pid_ > 0; }

  // False once the server has exited (and then it is reaped).
  bool alive();

  // Kills the group; true when every member is gone within the bound.
  bool stop();

  pid_t pid() const { return pid_; }

 private:
  void reap();
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace mvd::test
