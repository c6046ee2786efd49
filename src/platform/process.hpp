// Child processes. Every child is started by one long-lived spawner thread,
// so the death signal it asks for (tied to the thread that started it) fires
// only when the program itself ends. Each child leads its own group, and
// the program remembers the groups it started for as long as a member of
// one lives, so scans can tell its processes from anyone else's. Queries
// never wait. Releasing a child kills its group.
//
// The program is the child subreaper: whatever a child leaves behind is
// reparented here. One reaper thread collects every child of the program's
// own that ends: a ChildProcess leader (its exit status is kept for the
// owner, whose queries also collect their group's finished members under
// the same lock) and every orphan of a started group. The other finished
// children (the toolkit's own, whose statuses are their spawners') it only
// looks at, and collects one only when nobody has after a grace.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace mvd::platform {

enum class StreamMode { Null, Pipe, File, Inherit };

// A terminal's size in character cells.
struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct ProcessSpec {
  std::string program;            // a path, or a bare name looked up on PATH
  std::vector<std::string> args;  // after the program's own name
  std::vector<std::string> env_remove;
  std::vector<std::pair<std::string, std::string>> env_set;
  // The child's environment is env_set alone, none of the program's own.
  bool clear_env = false;
  std::optional<std::filesystem::path> working_dir;
  // Null or Pipe; with Pipe the caller writes the child's input.
  StreamMode stdin_mode = StreamMode::Null;
  StreamMode stdout_mode = StreamMode::Pipe;
  StreamMode stderr_mode = StreamMode::Pipe;
  // With StreamMode::File: created (or emptied) before the start.
  std::optional<std::filesystem::path> stdout_file;
  std::optional<std::filesystem::path> stderr_file;
  // With a pty, the spawner opens a pseudo-terminal pair of this size; the
  // child leads a session of its own with the slave as its controlling
  // terminal on 0, 1 and 2 (the stream modes above are not used). It has no
  // death signal: when the program ends, the master's close hangs up the
  // terminal, and a shell hangs up its jobs as when a terminal window closes.
  // The caller takes the master (take_pty_master).
  std::optional<PtySize> pty;

  static ProcessSpec of(std::string program, std::vector<std::string> args = {}) {
    ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    return spec;
  }
};

enum class ProcessState { Running, Exited, Unknown };

struct ProcessStatus {
  ProcessState state = ProcessState::Unknown;
  // The exit code; 128 plus the signal number for a child ended by a signal.
  int exit_code = 0;
};

// How a spawn's failure text begins when the pty pair could not be opened
// (the system's text follows).
inline constexpr std::string_view kPtyUnavailable = "pty unavailable: ";

class ChildProcess {
 public:
  // Starts the child; the system's text when it cannot start (a program that
  // cannot be found or executed included).
  static Result<std::unique_ptr<ChildProcess>> spawn(const ProcessSpec& spec);

  ~ChildProcess();  // kills the group, reaps within a bound, closes what is held
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  pid_t group() const { return pid_; }

  // The read ends of piped streams; ownership passes to the caller, -1 when
  // not piped or already taken.
  int take_stdin();  // the write end
  int take_stdout();
  int take_stderr();
  // The pty's master (non-blocking, close-on-exec); -1 without a pty or
  // once taken.
  int take_pty_master();
  // The slave's device number (a process's controlling tty in /proc) and
  // path ("/dev/pts/N"); 0 and "" without a pty.
  dev_t pty_device() const { return pty_device_; }
  const std::string& pty_slave_path() const { return pty_slave_path_; }

  // Readable once the leader has ended (a pidfd); -1 where the system has
  // none. Closed once the leader's end has been collected (by query() and
  // the calls that observe the child), so it is for the thread that asks.
  int exit_event_fd() const { return pidfd_; }

  // Non-blocking.
  ProcessStatus query();
  bool running() { return query().state == ProcessState::Running; }
  std::optional<int> exit_code();

  // Sends sig to the whole group (and the leader while it has not been reaped).
  void signal_group(int sig);
  void kill_group();
  // Until the leader has exited or `bound` passed: woken by the leader's
  // pidfd where the system has one, else by polling query() every `step`.
  bool wait_exit(std::chrono::milliseconds bound,
                 std::chrono::milliseconds step = std::chrono::milliseconds(20));
  // Until no member of the group is left, the leader included, its finished
  // members collected, or `bound` passed. Members killed with the leader can
  // still be dying after it.
  bool wait_group_end(std::chrono::milliseconds bound,
                      std::chrono::milliseconds step = std::chrono::milliseconds(10));

 private:
  ChildProcess() = default;
  void observe_locked();  // collects finished members, takes the kept status

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int pty_master_ = -1;
  dev_t pty_device_ = 0;
  std::string pty_slave_path_;
  std::mutex mutex_;
  bool exited_ = false;      // the leader's exit was observed
  bool reaped_ = false;      // the leader was collected, its status kept
  bool group_gone_ = false;  // no member of the group is left
  int exit_code_ = 0;
};

// What a bounded run of a child tool gave.
struct RunOutput {
  bool started = false;
  bool timed_out = false;
  ProcessStatus status;
  std::string out;  // raw bytes, at most the run's cap each
  std::string err;
  bool out_truncated = false;  // the stream went past its cap
  bool err_truncated = false;
  std::string start_error;
};

struct BoundedRun {
  std::chrono::milliseconds limit{0};
  // With `pipe_input`, `input` is written to the child's standard input,
  // which is then closed (a child that stops reading it cannot block the
  // run); otherwise the child reads /dev/null.
  bool pipe_input = false;
  std::string input;
  std::size_t max_out = 8u << 20;
  std::size_t max_err = 8u << 20;
  // How long the streams may still be read once the child has ended
  // (something it left behind may hold them open).
  std::chrono::milliseconds grace{200};
};

// Runs a child tool with both streams piped, reading them while it runs on
// the calling thread; the end of the child wakes the run at once. A child
// that outlives `limit` is killed with its group. Output past a stream's cap
// is drained and dropped.
RunOutput run_bounded(ProcessSpec spec, const BoundedRun& run);
RunOutput run_bounded(ProcessSpec spec, std::chrono::milliseconds limit, std::size_t max_bytes = 8u << 20);

// Sets the size of the terminal whose master is `master`; the system's text
// on failure.
Result<void> resize_pty(int master, PtySize size);

// True when pgid is a process group the program started (a child's, or a
// detached program's) that still has a member.
bool is_started_group(pid_t pgid);

// A program started in its own group (pgid = pid) outside ChildProcess whose
// exit status nobody wants: the reaper collects it and the orphans of its
// group, and the group counts as started.
void reap_detached(pid_t leader);

// A finished child that nobody claims is collected after this long.
inline constexpr std::chrono::milliseconds kUnclaimedChildGrace{2000};

// The program's path as the spawner would start it: a name with a slash as
// it is, else the first executable regular file of that name on PATH.
std::optional<std::string> resolve_program(const std::string& program);

}  // namespace mvd::platform
