// The system's process table, read from /proc without any shell: each
// process's Linux name (/proc/<pid>/comm), and on demand its executable path
// and command line. Processes that have finished (zombies) count as gone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace mvd::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;
};

// Every live process; an error only when /proc itself cannot be listed.
Result<std::vector<ProcessEntry>> list_processes(const char* proc_root = "/proc");

// The executable's path ("" when the system does not disclose it).
std::string process_executable(std::uint32_t pid);
// The arguments, program name first (empty when not disclosed).
std::vector<std::string> process_arguments(std::uint32_t pid);
// True when a process with that id exists and has not finished.
bool process_alive(std::uint32_t pid);

// What /proc/<pid>/stat tells of a process, zombies included.
struct ProcessStat {
  char state = '?';  // 'Z' for a zombie
  std::uint32_t ppid = 0;
  std::uint32_t pgrp = 0;
  std::uint32_t session = 0;
  std::uint64_t tty = 0;         // the controlling terminal's device number, 0 for none
  std::uint64_t start_time = 0;  // clock ticks after boot
};
std::optional<ProcessStat> process_stat(std::uint32_t pid);

// The user owning the process (its /proc entry); none when it is gone.
std::optional<uid_t> process_owner(std::uint32_t pid);

// One process held by a pidfd: while it is held, a signal sent through it
// reaches that process or none, never a later one given the same id.
class PidHandle {
 public:
  // None when no such process exists or the system has no pidfds.
  static std::optional<PidHandle> open(std::uint32_t pid);
  PidHandle(PidHandle&& other) noexcept;
  PidHandle& operator=(PidHandle&& other) noexcept;
  PidHandle(const PidHandle&) = delete;
  PidHandle& operator=(const PidHandle&) = delete;
  ~PidHandle();

  // The held process has not ended (a zombie has).
  bool alive() const;
  // SIGKILL to the held process; false when the system refused.
  bool kill() const;
  // Until the held process has ended or `bound` passed; true once ended.
  bool wait_exit(std::chrono::milliseconds bound) const;

 private:
  explicit PidHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Kills the process and every descendant of it (by parent links), and its
// group when it leads one. Errors are dropped.
void kill_process_tree(std::uint32_t pid);

// Ends every process of a terminal: those of `session`, those whose
// controlling terminal is `tty`, those holding a descriptor on `slave_path`,
// and every descendant of them by parent links; each gets SIGKILL through a
// pidfd checked against the scanned start time, so a reused id is never
// hit. The session counts only while no other process than its leader
// (started at `leader_start`) holds the leader's id. Scans again until none
// is found or `bound` passed; true when none is left. A process that left
// the session and closed the terminal is out of reach. Never touches the
// program itself.
bool kill_terminal_processes(std::uint32_t session, std::uint64_t leader_start, std::uint64_t tty,
                             const std::string& slave_path, std::chrono::milliseconds bound);

}  // namespace mvd::platform
