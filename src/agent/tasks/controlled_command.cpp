/*
 * Runs a fixed set of build, test and git commands in a workspace, with a filtered environment,
 * bounded output, a time limit and a cancel flag. run_validation drives it: it parses the action
 * id, checks the workspace against the sandbox roots, asks which actions the project offers, plans
 * the program and its arguments, and passes the plan to run_controlled_process. No shell is
 * involved, since each command is a program path with an argument list. Refusals and failures come
 * back as records with a status. The one piece of shared state that changes is the temporary
 * folder for cargo output, guarded by a mutex and removed at exit.
 */
#include "agent/tasks/controlled_command.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "agent/tasks/apply_sandbox.hpp"
#include "agent/tasks/task_activity.hpp"
#include "app/message_catalog.hpp"
#include "app/task_control.hpp"
#include "platform/ascii_text.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "platform/utf8.hpp"
#include "records/content_hash.hpp"
#include "records/json/parse.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_root.hpp"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace mvd {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// --- environment -------------------------------------------------------------

namespace {

// The names a child may inherit. A trailing "*" makes an entry a prefix, and since names are
// compared with their case, the proxy variables appear in both spellings.
constexpr std::array<std::string_view, 21> kEnvAllowlist = {
    "PATH",       "HOME",        "USER",        "LOGNAME",     "LANG",        "LC_*",      "TZ",
    "TMPDIR",     "http_proxy",  "HTTP_PROXY",  "https_proxy", "HTTPS_PROXY", "ftp_proxy", "FTP_PROXY",
    "all_proxy",  "ALL_PROXY",   "no_proxy",    "NO_PROXY",    "CARGO_HOME",  "RUSTUP_HOME", "RUSTUP_TOOLCHAIN",
};

}  // namespace

std::span<const std::string_view> controlled_env_allowlist() { return kEnvAllowlist; }

bool controlled_env_allows(std::string_view name) {
  for (std::string_view allowed : kEnvAllowlist) {
    // "LC_*" is cut to "LC_" and so admits LC_ALL and LC_CTYPE; entries without a star must match
    // the whole name.
    if (allowed.ends_with('*') ? name.starts_with(allowed.substr(0, allowed.size() - 1)) : name == allowed)
      return true;
  }
  return false;
}

// Builds the complete environment of a child: the allowed inherited variables, then the fixed
// ones. With a cargo target folder, cargo is also kept offline and writes its output there instead
// of in the workspace.
std::vector<std::pair<std::string, std::string>> controlled_environment(
    const std::optional<fs::path>& cargo_target) {
  std::vector<std::pair<std::string, std::string>> env;
  // Inherited copies of these are dropped, so each name appears once, with the value set below,
  // even if the allowlist grows to cover them.
  static constexpr std::array<std::string_view, 4> kOwn = {"CARGO_TERM_COLOR", "GIT_TERMINAL_PROMPT",
                                                           "CARGO_NET_OFFLINE", "CARGO_TARGET_DIR"};
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // The first "=" ends the name, so "A=b=c" is the name "A" with the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = entry.substr(0, eq);
    if (!controlled_env_allows(name) || std::find(kOwn.begin(), kOwn.end(), name) != kOwn.end()) continue;
    env.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  env.emplace_back("CARGO_TERM_COLOR", "never");
  env.emplace_back("GIT_TERMINAL_PROMPT", "0");
  if (cargo_target) {
    env.emplace_back("CARGO_NET_OFFLINE", "true");
    env.emplace_back("CARGO_TARGET_DIR", cargo_target->string());
  }
  return env;
}

// --- cargo target folders ----------------------------------------------------

namespace {

// Guards target_root, both on first use and in the exit handler.
std::mutex target_mutex;
std::optional<fs::path> target_root;  // made once, removed at exit

void remove_target_root() {
  std::lock_guard lock(target_mutex);
  if (!target_root) return;
  std::error_code ec;
  fs::remove_all(*target_root, ec);
  target_root.reset();
}

// The caller must hold target_mutex. A root that has disappeared, for example through a cleanup of
// the temporary folder, is replaced by a new one.
Result<fs::path> target_root_locked() {
  if (target_root) {
    std::error_code ec;
    if (fs::is_directory(*target_root, ec)) return *target_root;
  }
  const char* tmpdir = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, because the folder would then depend on the current directory.
  fs::path base = tmpdir && *tmpdir == '/' ? fs::path(tmpdir) : fs::path("/tmp");
  std::string templ = (base / "mvd-validation-target-XXXXXX").string();
  // mkdtemp replaces the X's in place, so templ holds the real name afterwards; the folder it
  // makes is private to the user.
  if (::mkdtemp(templ.data()) == nullptr)
    return fail("cannot create the cargo target folder: " + std::error_code(errno, std::system_category()).message());
  // A static initializer runs once, so the exit handler is registered a single time even when the
  // root is made again.
  static const bool registered = [] { return std::atexit(remove_target_root) == 0; }();
  (void)registered;
  target_root = fs::path(templ);
  return *target_root;
}

}  // namespace

// Gives each working folder its own stable target folder under the shared root, so repeated runs
// can reuse earlier build output. The name joins the folder's last component with the first 8 hex
// digits of its path's hash, which keeps two projects that are both called "app" apart.
Result<fs::path> cargo_target_dir(const fs::path& working_dir) {
  std::error_code ec;
  fs::path canonical = fs::canonical(working_dir, ec);
  // A path that cannot be resolved still gets a name, from its lexical form.
  if (ec) canonical = working_dir.lexically_normal();
  std::string last = canonical.filename().string();
  // The file system root has no last component, so a fixed name stands in for it.
  if (last.empty() || !platform::is_valid_utf8(last)) last = "mvd";
  // Sixteen hex digits and the closing NUL.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(content_hash(canonical.string())));
  std::lock_guard lock(target_mutex);
  auto root = target_root_locked();
  if (!root) return root.error();
  fs::path dir = *root / (last + "-" + std::string(hash, 8));
  // An existing folder is the normal case on a second run, so EEXIST is no error.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("cannot create the cargo target folder: " + std::error_code(errno, std::system_category()).message());
  // lstat does not follow links, so a symbolic link under this name is refused, as is a plain
  // file.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("cargo target folder is not a folder");
  return dir;
}

// --- program lookups ---------------------------------------------------------

namespace {

bool is_executable_regular(const fs::path& p) {
  struct stat st {};
  // stat follows links, so a program installed as a symbolic link is accepted.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::optional<fs::path> find_program_on_path(std::string_view name) {
  // A slash would let the name point outside the searched folder, so just plain names are looked
  // up.
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view dirs(path);
  for (;;) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Only absolute entries: an empty or relative one would name a program
    // of whatever folder the run happens to start in.
    if (dir.starts_with('/')) {
      fs::path candidate = fs::path(dir) / fs::path(name);
      if (is_executable_regular(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Finds node and npm's own script, so that npm is started as node plus a script path and not
// through its launcher. The script is looked for in three places: beside node, in the sibling lib
// folder, and in a system-wide location. With node in /usr/local/bin, the second is
// /usr/local/lib/node_modules/npm/bin/npm-cli.js.
std::optional<NpmCli> resolve_npm_cli() {
  auto node = find_program_on_path("node");
  if (!node) return std::nullopt;
  const fs::path dir = node->parent_path();
  const fs::path candidates[] = {
      dir / "node_modules" / "npm" / "bin" / "npm-cli.js",
      dir / ".." / "lib" / "node_modules" / "npm" / "bin" / "npm-cli.js",
      fs::path("/usr/share/nodejs/npm/bin/npm-cli.js"),
  };
  for (const auto& cli : candidates)
    if (is_regular(cli)) return NpmCli{*node, cli.lexically_normal()};
  return std::nullopt;
}

// --- excerpts ----------------------------------------------------------------

std::string output_excerpt(std::string_view text, bool* cut) {
  // Short texts are returned whole. Longer ones keep their end, where build tools usually print
  // the outcome, behind an ellipsis.
  if (text.size() <= kExcerptWholeBytes) {
    if (cut) *cut = false;
    return std::string(text);
  }
  // This relies on kExcerptTailBytes being no larger than kExcerptWholeBytes, as the subtraction
  // could wrap otherwise. The loop below then moves forward past continuation bytes, so the
  // excerpt starts on a whole character.
  std::size_t start = text.size() - kExcerptTailBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  if (cut) *cut = true;
  return "\xE2\x80\xA6" + std::string(text.substr(start));
}

// --- controlled process runs -------------------------------------------------

namespace {

// The newest bytes of one stream.
class StreamCapture {
 public:
  // Writes into a ring in at most two pieces. In a ring of 8 bytes with head_ at 6, 4 new bytes go
  // to slots 6 and 7, then 0 and 1, and head_ becomes 2.
  void append(const char* data, std::size_t n) {
    // Counts the bytes that get dropped as well, because dropped() compares this total with the
    // ring's size.
    total_ += n;
    // A chunk larger than the ring would overwrite itself, so its last ring-sized part alone is
    // copied.
    if (n > ring_.size()) {
      data += n - ring_.size();
      n = ring_.size();
    }
    const std::size_t first = std::min(n, ring_.size() - head_);
    std::memcpy(ring_.data() + head_, data, first);
    std::memcpy(ring_.data(), data + first, n - first);
    head_ = (head_ + n) % ring_.size();
  }
  bool dropped() const { return total_ > ring_.size(); }
  // The kept bytes decoded, NULs removed; a character cut by the ring's
  // start is left out.
  std::string text() const {
    std::string bytes;
    if (!dropped()) {
      // Before the first overwrite the bytes lie in order from slot 0, and a ring filled exactly
      // is still in this case.
      bytes.assign(ring_.data(), total_);
    } else {
      // Once bytes were lost, head_ marks the oldest kept one, so the text is the part from head_
      // to the end followed by the part before head_.
      bytes.assign(ring_.data() + head_, ring_.size() - head_);
      bytes.append(ring_.data(), head_);
      // A UTF-8 character has at most three continuation bytes, so more than three are never
      // skipped.
      std::size_t skip = 0;
      while (skip < 3 && skip < bytes.size() && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
      bytes.erase(0, skip);
    }
    std::string text = platform::decode_utf8_lossy(bytes);
    std::erase(text, '\0');
    return text;
  }

 private:
  // The storage sits inside the object, so each Stream is as large as the bytes it keeps.
  std::array<char, kControlledKeptBytes> ring_{};
  std::size_t head_ = 0;
  std::uint64_t total_ = 0;
};

// One output pipe with what was read from it. An fd of -1 means closed, and the run loop ends
// normally once both are -1 and the process has ended.
struct Stream {
  int fd = -1;
  StreamCapture capture;
  bool cut_off = false;  // closed before the end of its stream
};

// Reads what the pipe holds now, at most `budget` bytes so that one busy
// stream cannot keep the loop from its other checks; closes it at its end.
void read_output_pipe(Stream& s, std::vector<char>& buf, std::size_t budget) {
  for (std::size_t taken = 0; s.fd >= 0 && taken < budget;) {
    // The descriptor must be non-blocking, or a quiet pipe would stall the loop here and hold up
    // the cancel and time-out checks.
    const ssize_t n = ::read(s.fd, buf.data(), buf.size());
    if (n > 0) {
      s.capture.append(buf.data(), static_cast<std::size_t>(n));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Empty for now but still open, so the descriptor is kept for the next round.
    if (n < 0 && errno == EAGAIN) return;
    ::close(s.fd);  // the end, or an error that ends the reading
    s.fd = -1;
  }
}

// Gives a descriptor that becomes readable when the process ends. With -1, the run loop falls back
// to asking for the child's state each round.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Kills what still holds one of the run's pipes after its group is gone: a
// process that left the group (setsid) got the pipe only from the command.
void kill_pipe_holders(const std::vector<ino_t>& inodes) {
  if (inodes.empty()) return;
  // Linux shows a pipe in /proc/<pid>/fd as a link to "pipe:[inode]", so the inodes are turned
  // into that text for comparison.
  std::vector<std::string> wanted;
  for (ino_t ino : inodes) wanted.push_back("pipe:[" + std::to_string(ino) + "]");
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    // Entries that are not entirely a number, such as "self" or "meminfo", are no processes. This
    // program's own pid is left out so that it can never kill itself.
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const std::string fd_dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    // Processes whose descriptors may not be listed, such as those of other users, are passed
    // over.
    if (!fds) continue;
    bool holds = false;
    while (dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      // Pipe names are far shorter than this; a longer target is cut and simply matches nothing.
      char target[64];
      const ssize_t n = ::readlink((fd_dir + "/" + f->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      if (std::find(wanted.begin(), wanted.end(), target) != wanted.end()) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (holds) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  ::closedir(proc);
}

// The result for a run that ended before any process was started.
ControlledRunOutcome unavailable_outcome() {
  ControlledRunOutcome out;
  out.status = std::string(kRunUnavailable);
  return out;
}

// Turns the time left into a poll timeout. Rounding up makes 0.3 ms a wait of 1 ms instead of a
// busy loop of zero waits, and a deadline already passed gives 0.
int poll_ms(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(left, kControlledPoll));
  return static_cast<int>(std::max<long long>(0, ms.count()));
}

}  // namespace

// Starts the program, then alternates between checking on it and draining its pipes until it has
// ended and its output is complete, or the grace for that has run out. The status is decided at
// the end from the flags and the exit code gathered on the way.
ControlledRunOutcome run_controlled_process(const ControlledCommandSpec& spec, std::chrono::nanoseconds timeout,
                                            const TaskControl* control) {
  std::optional<fs::path> cargo_target;
  if (spec.cargo_env) {
    auto dir = cargo_target_dir(spec.working_dir);
    if (!dir) return unavailable_outcome();
    cargo_target = *dir;
  }
  platform::ProcessSpec ps;
  ps.program = spec.program.string();
  // The caller must already have resolved the program to a path.
  if (ps.program.find('/') == std::string::npos) return unavailable_outcome();  // never a PATH lookup here
  ps.args = spec.arguments;
  // The child starts from an empty environment, so it sees nothing beyond what
  // controlled_environment lists.
  ps.clear_env = true;
  ps.env_set = controlled_environment(cargo_target);
  ps.working_dir = spec.working_dir;
  ps.stdout_mode = platform::StreamMode::Pipe;
  ps.stderr_mode = platform::StreamMode::Pipe;

  const auto start = Clock::now();
  auto spawned = platform::ChildProcess::spawn(ps);
  if (!spawned) return unavailable_outcome();
  auto& child = **spawned;

  ControlledRunOutcome out;
  out.process_started = true;
  Stream streams[2];
  streams[0].fd = child.take_stdout();
  streams[1].fd = child.take_stderr();
  // Taken while the descriptors are open, because kill_pipe_holders needs the inodes after both
  // have been closed.
  std::vector<ino_t> pipe_inodes;
  for (auto& s : streams) {
    if (s.fd < 0) continue;
    struct stat st {};
    if (::fstat(s.fd, &st) == 0) pipe_inodes.push_back(st.st_ino);
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
  }
  // One buffer serves both streams, as they are read one after the other.
  std::vector<char> buf(kControlledReadChunk);
  int pidfd = open_pidfd(child.pid());

  // Ends the main process after a cancel or a time-out and waits (bounded)
  // for the system to report it; its code is then the kill's.
  auto kill_and_wait = [&] {
    child.kill_group();
    // Without this bound, a process that does not end even after the kill would hold the caller
    // for good. When it runs out, exit_code stays empty.
    const auto bound = Clock::now() + std::chrono::seconds(2);
    for (;;) {
      const auto state = child.query();
      if (state.state == platform::ProcessState::Exited) {
        out.exit_code = state.exit_code;
        return;
      }
      if (state.state == platform::ProcessState::Unknown || Clock::now() >= bound) return;
      pollfd p{pidfd, POLLIN, 0};
      // Without a usable pidfd the poll cannot wait, so a short sleep keeps this loop from
      // spinning.
      if (pidfd < 0 || ::poll(&p, 1, 5) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };

  // One loop waits on the child (its pidfd, so an exit is seen at once),
  // drains both pipes and checks the cancel flag and the time-out at least
  // every 40 ms.
  bool ended = false, timed_out = false, cancelled = false, held = false;
  // With a pidfd the child is only looked at once it has fired: a busy
  // stream's rounds cost no status queries.
  bool look = true;
  Clock::time_point ended_at;
  for (;;) {
    const auto now = Clock::now();
    if (!ended) {
      // One look per round: a second look could see an exit whose code the
      // first did not take.
      bool running = false;
      // The cancel flag is tested before the time limit, so when both apply in the same round the
      // run counts as cancelled.
      if (control && control->cancelled()) {
        cancelled = true;
        kill_and_wait();
      } else if (now - start > timeout) {
        timed_out = true;
        kill_and_wait();
      } else if (!look && pidfd >= 0) {
        // The pidfd has not fired, so the process is taken as running without a query.
        running = true;
      } else {
        const auto state = child.query();
        running = state.state == platform::ProcessState::Running;
        if (state.state == platform::ProcessState::Exited) out.exit_code = state.exit_code;
        else if (state.state == platform::ProcessState::Unknown) child.kill_group();  // no code to be had
      }
      if (!running) {
        // Nothing of the command outlives its main process.
        child.kill_group();
        ended = true;
        // The grace for pipes still open is measured from here.
        ended_at = Clock::now();
        // The pidfd of an ended process stays readable, so leaving it in the poll set would make
        // each wait return at once.
        if (pidfd >= 0) ::close(pidfd);
        pidfd = -1;
      }
    }
    // The normal way out: the process has ended and both pipes were read to their end.
    if (ended && streams[0].fd < 0 && streams[1].fd < 0) break;
    // A pipe still held by a process that left the group gets a bounded
    // grace; then the reading stops.
    if (ended && Clock::now() - ended_at >= kReaderGrace) {
      held = true;
      break;
    }
    // Room for the two pipes and the pidfd.
    pollfd p[3];
    int n = 0;
    for (auto& s : streams)
      if (s.fd >= 0) p[n++] = {s.fd, POLLIN, 0};
    // The pidfd's index depends on how many pipes are still open: 2 with both, 0 with none.
    const int pid_slot = pidfd >= 0 ? n : -1;
    if (pidfd >= 0) p[n++] = {pidfd, POLLIN, 0};
    // Waits no longer than the deadline in force: the grace once the process has ended, the time
    // limit before that.
    const auto left = ended ? kReaderGrace - (Clock::now() - ended_at) : timeout - (Clock::now() - start);
    if (::poll(p, n, poll_ms(left)) < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Both streams are read whatever poll reported; one with nothing to read returns at once.
    for (auto& s : streams) read_output_pipe(s, buf, 1u << 20);
    look = pid_slot >= 0 && (p[pid_slot].revents & POLLIN);
    if (look && child.query().state == platform::ProcessState::Running) {
      ::close(pidfd);  // not our child's (it cannot say otherwise): plain polling from here
      pidfd = -1;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  if (held) {
    for (auto& s : streams) {
      if (s.fd < 0) continue;
      // Done before the close and the kill, so output already in the pipe is kept.
      read_output_pipe(s, buf, kControlledKeptBytes);  // what it holds already
      // Still open after that read means the stream's end was not seen, so its output counts as
      // truncated.
      if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
        s.cut_off = true;
      }
    }
    kill_pipe_holders(pipe_inodes);
  }

  bool cut_out = false, cut_err = false;
  out.stdout_excerpt = output_excerpt(streams[0].capture.text(), &cut_out);
  out.stderr_excerpt = output_excerpt(streams[1].capture.text(), &cut_err);
  // Output is marked truncated for three separate reasons: the excerpt was shortened, the ring
  // lost older bytes, or the reading stopped before the stream's end.
  out.truncated = cut_out || cut_err || streams[0].capture.dropped() || streams[1].capture.dropped() ||
                  streams[0].cut_off || streams[1].cut_off;
  out.timeout = timed_out;
  out.cancelled = cancelled;
  // The reason for a stop outranks the exit code, because the code of a killed process just
  // reflects the kill. A run that ended without any code counts as failed.
  if (cancelled) out.status = std::string(kRunCancelled);
  else if (timed_out) out.status = std::string(kRunTimedOut);
  else if (out.exit_code && *out.exit_code == 0) out.status = std::string(kRunPassed);
  else out.status = std::string(kRunFailed);
  return out;
}

ControlledRunOutcome run_controlled_command(const fs::path& program, std::vector<std::string> arguments,
                                            const fs::path& working_dir, std::chrono::nanoseconds timeout,
                                            const TaskControl* control) {
  // The last member leaves the cargo settings off, so the command runs without a separate target
  // folder.
  ControlledCommandSpec spec{program, std::move(arguments), working_dir, false};
  return run_controlled_process(spec, timeout, control);
}

// --- validation actions ------------------------------------------------------

namespace {

// One action a caller may name. The command line is text for display; the arguments really passed
// are built in plan_validation_command, so a change must be made in both places.
struct ActionRow {
  std::string_view id;
  std::string_view command_line;
  std::string_view kind;
  std::uint32_t timeout_secs;
};

// The order here is the order in which actions are offered. The kinds and time limits must agree
// with validation_progress_kind and validation_timeout_secs, which give them by id.
constexpr std::array<ActionRow, 15> kActions = {{
    {"cargo_check", "cargo check", "process.compiling", 120},
    {"cargo_test", "cargo test", "process.testing", 120},
    {"npm_test", "npm test", "process.testing", 120},
    {"npm_build", "npm run build", "process.compiling", 120},
    {"git_status", "git status --short", "process.validation", 20},
    {"git_diff", "git diff --no-ext-diff", "process.validation", 20},
    {"py_compile", "python -m compileall -q .", "process.validation", 120},
    {"pytest", "python -m pytest -q", "process.validation", 120},
    {"dotnet_build", "dotnet build", "process.validation", 120},
    {"dotnet_test", "dotnet test", "process.validation", 120},
    {"go_test", "go test ./...", "process.validation", 120},
    {"cmake_build", "cmake --build build", "process.validation", 120},
    {"ctest", "ctest --test-dir build --output-on-failure", "process.validation", 120},
    {"mvn_test", "mvn -q test", "process.validation", 120},
    {"gradle_test", "gradle test", "process.validation", 120},
}};

// Git commands that change a repository or reach a remote. They get the same refusal as an unknown
// id.
constexpr std::array<std::string_view, 9> kGitMutations = {"git_push",  "git_pull",    "git_reset",
                                                           "git_clean", "git_fetch",   "git_clone",
                                                           "git_commit", "git_restore", "git_checkout"};

// The pointer leads into the constant table and stays valid; an unknown id gives null.
const ActionRow* action_row(std::string_view id) {
  for (const auto& row : kActions)
    if (row.id == id) return &row;
  return nullptr;
}

std::array<std::string_view, 15> action_ids() {
  std::array<std::string_view, 15> ids{};
  for (std::size_t i = 0; i < kActions.size(); ++i) ids[i] = kActions[i].id;
  return ids;
}
// Filled once from kActions, so the ids keep the table's order and the span handed out remains
// valid for the whole run.
const std::array<std::string_view, 15> kActionIds = action_ids();

bool path_exists(const fs::path& p) {
  std::error_code ec;
  // Does not follow links, so a dangling symbolic link counts as present.
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::optional<std::string> read_text(const fs::path& p) {
  if (!is_regular(p)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // An empty file gives an empty string: copying nothing sets a failure flag on s, not on in, and
  // that flag is not consulted.
  std::string text = s.str();
  if (!platform::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Any kind of entry will do, because .git is a plain file in linked worktrees and submodules.
bool has_git(const fs::path& workspace) { return path_exists(workspace / ".git"); }

bool offers_pytest(const fs::path& workspace) {
  if (is_regular(workspace / "pytest.ini")) return true;
  if (auto t = read_text(workspace / "pyproject.toml"); t && t->find("pytest") != std::string::npos) return true;
  // Compared in lower case here, so "PyTest" counts too; the test of pyproject.toml above minds
  // the case.
  if (auto t = read_text(workspace / "requirements.txt"); t && platform::ascii_lower(*t).find("pytest") != std::string::npos)
    return true;
  return false;
}

bool offers_dotnet(const fs::path& workspace) {
  return dir_has_extension(workspace, "csproj") || dir_has_extension(workspace, "sln");
}

bool offers_cmake(const fs::path& workspace) {
  // The build folder must exist already, since both CMake actions work inside it and neither
  // configures the project.
  return is_regular(workspace / "CMakeLists.txt") && is_dir(workspace / "build");
}

bool offers_gradle(const fs::path& workspace) {
  return is_regular(workspace / "build.gradle") || is_regular(workspace / "build.gradle.kts");
}

// Looks at the project's files and not at the installed tools. An offered action can therefore
// still fail to get a plan, which run_validation reports with a different message.
bool offered(std::string_view id, const fs::path& ws) {
  if (id == "cargo_check" || id == "cargo_test") return find_manifest_dir(ws, "Cargo.toml").has_value();
  if (id == "npm_test") return package_json_script_dir(ws, "test").has_value();
  if (id == "npm_build") return package_json_script_dir(ws, "build").has_value();
  if (id == "git_status" || id == "git_diff") return has_git(ws);
  if (id == "py_compile") return dir_has_extension(ws, "py");
  if (id == "pytest") return offers_pytest(ws);
  if (id == "dotnet_build" || id == "dotnet_test") return offers_dotnet(ws);
  if (id == "go_test") return is_regular(ws / "go.mod");
  if (id == "cmake_build" || id == "ctest") return offers_cmake(ws);
  if (id == "mvn_test") return is_regular(ws / "pom.xml");
  if (id == "gradle_test") return offers_gradle(ws);
  return false;
}

std::optional<fs::path> find_python() {
  if (auto p = find_program_on_path("python3")) return p;
  return find_program_on_path("python");
}

}  // namespace

std::span<const std::string_view> validation_action_ids() { return kActionIds; }

// Accepts an object with "action" as its sole key and returns the trimmed id. Input that is not a
// bare id is refused as an arbitrary command and a well-formed but unknown id as unavailable:
// "cargo test" fails on its space, "cargo_fmt" on the table lookup.
Result<std::string> parse_validation_action(const json::Value& arguments) {
  if (!arguments.is_object()) return fail(std::string(kArbitraryCommandRejected));
  // Extra keys refuse the whole call instead of being ignored, so a caller cannot believe that
  // added options took effect.
  for (const auto& member : arguments.as_object())
    if (member.key != "action") return fail(std::string(kArbitraryCommandRejected));
  const std::string* raw = arguments.get_string("action");
  const std::string_view action = trim_unicode_space(raw ? std::string_view(*raw) : std::string_view());
  if (action.empty()) return fail(std::string(kArbitraryCommandRejected));
  for (char c : action) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return fail(std::string(kArbitraryCommandRejected));
  }
  if (std::find(kGitMutations.begin(), kGitMutations.end(), action) != kGitMutations.end())
    return fail(std::string(kActionUnavailable));
  if (!action_row(action)) return fail(std::string(kActionUnavailable));
  return std::string(action);
}

std::vector<std::string> available_validation_actions(const fs::path& workspace) {
  std::vector<std::string> ids;
  for (const auto& row : kActions)
    if (offered(row.id, workspace)) ids.emplace_back(row.id);
  return ids;
}

// Turns an id into a program path, arguments and a working folder. It gives nothing when the
// project file it needs or the tool is missing.
std::optional<ControlledCommandSpec> plan_validation_command(std::string_view id, const fs::path& ws) {
  auto on_path = [&](std::string_view program, std::vector<std::string> args,
                     const fs::path& dir) -> std::optional<ControlledCommandSpec> {
    auto found = program == "python" ? find_python() : find_program_on_path(program);
    if (!found) return std::nullopt;
    return ControlledCommandSpec{*found, std::move(args), dir, false};
  };
  if (id == "git_status" || id == "git_diff") {
    if (!has_git(ws)) return std::nullopt;
    // --no-ext-diff keeps git from starting an external diff program set in its configuration.
    return id == "git_status" ? on_path("git", {"status", "--short"}, ws) : on_path("git", {"diff", "--no-ext-diff"}, ws);
  }
  if (id == "npm_test" || id == "npm_build") {
    auto dir = package_json_script_dir(ws, id == "npm_test" ? "test" : "build");
    if (!dir) return std::nullopt;
    auto npm = resolve_npm_cli();
    if (!npm) return std::nullopt;
    // The script is node's first argument; npm's own arguments follow it.
    std::vector<std::string> args{npm->cli.string()};
    if (id == "npm_test") args.emplace_back("test");
    else args.insert(args.end(), {"run", "build"});
    return ControlledCommandSpec{npm->node, std::move(args), *dir, false};
  }
  if (id == "cargo_check" || id == "cargo_test") {
    auto dir = find_manifest_dir(ws, "Cargo.toml");
    if (!dir) return std::nullopt;
    auto plan = on_path("cargo", {id == "cargo_check" ? "check" : "test"}, *dir);
    // on_path leaves this off, so it is switched on here, which gives the run its own target
    // folder and offline mode.
    if (plan) plan->cargo_env = true;
    return plan;
  }
  if (id == "py_compile") return on_path("python", {"-m", "compileall", "-q", "."}, ws);
  if (id == "pytest") return on_path("python", {"-m", "pytest", "-q"}, ws);
  if (id == "dotnet_build") return on_path("dotnet", {"build"}, ws);
  if (id == "dotnet_test") return on_path("dotnet", {"test"}, ws);
  if (id == "go_test") return on_path("go", {"test", "./..."}, ws);
  if (id == "cmake_build") return on_path("cmake", {"--build", "build"}, ws);
  if (id == "ctest") return on_path("ctest", {"--test-dir", "build", "--output-on-failure"}, ws);
  if (id == "mvn_test") return on_path("mvn", {"-q", "test"}, ws);
  if (id == "gradle_test") {
    // The project's own wrapper first ("gradlew.bat" on the other system).
    if (is_regular(ws / "gradlew")) return ControlledCommandSpec{ws / "gradlew", {"test"}, ws, false};
    return on_path("gradle", {"test"}, ws);
  }
  return std::nullopt;
}

std::string_view validation_command_line(std::string_view id) {
  const auto* row = action_row(id);
  return row ? row->command_line : std::string_view();
}

std::uint32_t validation_timeout_secs(std::string_view id) {
  return id == "git_status" || id == "git_diff" ? 20 : 120;
}

std::string_view validation_progress_kind(std::string_view id) {
  if (id == "npm_test" || id == "cargo_test") return "process.testing";
  if (id == "npm_build" || id == "cargo_check") return "process.compiling";
  return "process.validation";
}

// Finds the folder holding a manifest. One in the workspace itself wins at once; otherwise the
// search goes two levels down and needs exactly one hit, because with two projects there is no
// telling which is meant.
std::optional<fs::path> find_manifest_dir(const fs::path& workspace, std::string_view file_name) {
  if (is_regular(workspace / file_name)) return workspace;
  std::vector<std::pair<fs::path, int>> stack{{workspace, 0}};
  std::vector<fs::path> found;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    // The workspace has depth 0, so "a/b/Cargo.toml" is found and "a/b/c/Cargo.toml" is not. The
    // limit also ends the walk when a link leads back to a parent folder.
    if (depth > 2) continue;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) continue;
    bool remembered = false;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      // Dependency, build output and hidden folders can hold manifests of other packages, which
      // would spoil the single hit.
      if (name == "node_modules" || name == "target" || name.starts_with('.')) continue;
      std::error_code tec;
      if (it->is_directory(tec)) {
        stack.emplace_back(it->path(), depth + 1);
      } else if (name == file_name && !remembered) {
        found.push_back(folder);
        remembered = true;
      }
    }
  }
  if (found.size() == 1) return found.front();
  return std::nullopt;
}

// Drops quotes and backslashes, so differently quoted forms of one script compare equal.
std::string normalize_script_text(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '"' && c != '\'' && c != '\\') out += c;
  return out;
}

std::optional<fs::path> package_json_script_dir(const fs::path& workspace, std::string_view script) {
  auto dir = find_manifest_dir(workspace, "package.json");
  if (!dir) return std::nullopt;
  auto text = read_text(*dir / "package.json");
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  const json::Value* scripts = doc->get("scripts");
  const std::string* body = scripts ? scripts->get_string(script) : nullptr;
  // A script that is missing, is no string or is blank gives npm nothing to run.
  if (!body || trim_unicode_space(*body).empty()) return std::nullopt;
  if (script == "test") {
    std::istringstream words(normalize_script_text(*body));
    std::string word, joined;
    while (words >> word) joined += (joined.empty() ? "" : " ") + word;
    // The placeholder that npm init writes always fails. With quotes dropped, spaces joined and
    // case lowered, its usual spellings all match this text, and the project counts as having no
    // tests.
    if (platform::ascii_lower(joined) == "echo error: no test specified && exit 1") return std::nullopt;
  }
  return dir;
}

// Looks at the folder's direct entries by name alone. The extension is given without its dot and
// compared with its case.
bool dir_has_extension(const fs::path& folder, std::string_view extension) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return false;
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // A name such as ".py" is a hidden file without an extension, so a leading dot does not count.
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (platform::is_valid_utf8(ext) && ext == extension) return true;
  }
  return false;
}

// --- validation run record ---------------------------------------------------

std::uint64_t unix_millis_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would turn into a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

namespace {
std::uint32_t error_lines_of(std::string_view text) {
  std::uint32_t count = 0;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    const std::string lower = platform::ascii_lower(line);
    // Each line counts once however many matches it has: "error[E0308]: mismatched types" adds
    // one, and "0 errors" adds none.
    if (lower.find("error[") != std::string::npos || lower.find("error:") != std::string::npos) ++count;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return count;
}
}  // namespace

std::uint32_t count_error_lines(std::string_view stdout_excerpt, std::string_view stderr_excerpt) {
  // Works on the excerpts, so errors in output that was cut away are not counted.
  return error_lines_of(stdout_excerpt) + error_lines_of(stderr_excerpt);
}

// The record of a request that ended before any process ran; the fields for exit code and output
// keep their defaults.
ValidationRunRecord early_validation_record(std::string_view action, std::string_view request_id,
                                            std::string_view task_id, std::uint64_t started_at,
                                            std::string_view status) {
  ValidationRunRecord r;
  r.action_id = std::string(action);
  r.request_id = std::string(request_id);
  r.task_id = std::string(task_id);
  r.started_at = started_at;
  r.ended_at = unix_millis_now();
  r.status = std::string(status);
  r.cancelled = status == kRunCancelled;
  return r;
}

ValidationRunRecord unavailable_validation_record(std::string_view action, std::string_view request_id,
                                                  std::string_view task_id, std::uint64_t started_at,
                                                  std::string_view message) {
  auto r = early_validation_record(action, request_id, task_id, started_at, kRunUnavailable);
  // The explanation travels in the error output field, where a reader of the record looks for a
  // failure's text.
  r.stderr_excerpt = std::string(message);
  return r;
}

// --- validation runner -------------------------------------------------------

std::string validation_outcome_detail(std::string_view id, const ValidationRunRecord& record) {
  // Gives texts such as "cargo test · code 101 · 3 erreurs". An unavailable run matches no branch
  // and shows the command line alone.
  std::string detail(validation_command_line(id));
  const std::string_view sep = " \xC2\xB7 ";
  if (record.status == kRunTimedOut) {
    detail += std::string(sep) + "temps d\xC3\xA9pass\xC3\xA9";
  } else if (record.status == kRunCancelled) {
    detail += std::string(sep) + "annul\xC3\xA9";
  } else if (record.status == kRunPassed) {
    detail += std::string(sep) + "code " + std::to_string(record.exit_code.value_or(0));
  } else if (record.status == kRunFailed) {
    // A failed run without an exit code is shown as code 1, so it cannot read as a success.
    detail += std::string(sep) + "code " + std::to_string(record.exit_code.value_or(1));
    if (record.error_count > 0) detail += std::string(sep) + std::to_string(record.error_count) + " erreurs";
  }
  return detail;
}

namespace {

// Compares whole path components, so "/work/app" lies within "/work" but "/workshop" does not. A
// folder lies within itself.
bool within(const fs::path& folder, const fs::path& root) {
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator
    if (f == folder.end() || *f != *r) return false;
  }
  return true;
}

}  // namespace

// The checks go from cheap to costly, and each refusal returns a finished record before any
// process exists. Activities are recorded from the moment a command is about to start, so a
// refused request leaves none.
ValidationRunRecord run_validation(std::string_view workspace, std::string_view action, std::string_view request_id,
                                   std::string_view task_id, const TaskControl* control) {
  const std::uint64_t started_at = unix_millis_now();
  if (control && control->cancelled())
    return early_validation_record(action, request_id, task_id, started_at, kRunCancelled);
  const std::string_view trimmed = trim_unicode_space(workspace);
  // A remote workspace is refused here, before its text could be taken for a local path.
  if (trimmed.size() >= 4 && trimmed.starts_with("ssh:"))
    return unavailable_validation_record(action, request_id, task_id, started_at,
                                         i18n_translate("ssh.shell_unavailable"));
  // Wrapped in an object so that the id passes through the same parser as a tool call's arguments.
  json::Object args;
  args.set("action", json::Value(std::string(action)));
  auto parsed = parse_validation_action(json::Value(std::move(args)));
  if (!parsed) return early_validation_record(action, request_id, task_id, started_at, kRunUnavailable);
  const std::string id = *parsed;
  auto refuse = [&](std::string_view message) {
    return unavailable_validation_record(id, request_id, task_id, started_at, message);
  };

  auto ws = require_workspace_dir(workspace);
  if (!ws) return refuse("Workspace invalide.");
  const auto roots = apply_sandbox_roots();
  if (!roots.empty()) {
    bool allowed = false;
    for (const auto& root : roots) {
      std::error_code ec;
      const fs::path canonical = fs::canonical(fs::path(std::string(trim_unicode_space(root))), ec);
      // The workspace must be one of the roots itself: with the root "/work", "/work" is accepted
      // and "/work/app" is not. Roots that cannot be resolved match nothing.
      if (!ec && canonical == *ws) allowed = true;
    }
    if (!allowed) return refuse("Ce dossier est hors du bac \xC3\xA0 sable autoris\xC3\xA9.");
  } else if (!is_dir(*ws)) {
    return refuse("Workspace invalide.");
  }
  const auto offered_ids = available_validation_actions(*ws);
  if (std::find(offered_ids.begin(), offered_ids.end(), id) == offered_ids.end())
    return refuse("Ce projet n'a pas cette validation.");
  auto plan = plan_validation_command(id, *ws);
  // The literal is split because a hex escape takes in all hex digits that follow, and "d" and "f"
  // would be read as part of it.
  if (!plan) return refuse("La commande pr\xC3\xA9" "d\xC3\xA9" "finie n'est pas disponible sur cette machine.");
  {
    std::error_code ec;
    // Resolving links first shows where the command would really run, so a manifest folder linked
    // from outside the workspace is refused. The resolved path then replaces the planned one.
    const fs::path dir = fs::canonical(plan->working_dir, ec);
    if (ec || !within(dir, *ws)) return refuse("Le r\xC3\xA9pertoire de la commande sort du workspace.");
    plan->working_dir = dir;
  }
  const bool is_cargo = id == "cargo_check" || id == "cargo_test";
  const fs::path lock_file = plan->working_dir / "Cargo.lock";
  // Must be read before the run, because cargo writes a missing Cargo.lock itself. The file is
  // removed afterwards if it was not there before, and a project's own lock file stays.
  const bool had_lock = path_exists(lock_file);

  record_task_activity(request_id, task_id, validation_progress_kind(id), validation_command_line(id));
  const auto outcome =
      run_controlled_process(*plan, std::chrono::seconds(validation_timeout_secs(id)), control);
  if (is_cargo && !had_lock) {
    std::error_code ec;
    fs::remove(lock_file, ec);
  }

  ValidationRunRecord r;
  r.action_id = id;
  r.request_id = std::string(request_id);
  r.task_id = std::string(task_id);
  r.started_at = started_at;
  r.exit_code = outcome.exit_code;
  r.status = outcome.status;
  r.stdout_excerpt = outcome.stdout_excerpt;
  r.stderr_excerpt = outcome.stderr_excerpt;
  r.truncated = outcome.truncated;
  r.timeout = outcome.timeout;
  r.cancelled = outcome.cancelled;
  r.process_started = outcome.process_started;
  // Counted from the stored excerpts, so the number fits the text that the record shows.
  r.error_count = count_error_lines(r.stdout_excerpt, r.stderr_excerpt);

  // Time-outs and commands that could not start are both reported as failed.
  const std::string_view end_kind = r.status == kRunPassed      ? "process.completed"
                                    : r.status == kRunCancelled ? "process.cancelled"
                                                                : "process.failed";
  record_task_activity(request_id, task_id, end_kind, validation_outcome_detail(id, r));
  // Follows a failed run, but not a time-out or a cancel.
  if (r.status == kRunFailed) record_task_activity(request_id, task_id, "process.analyzing", validation_command_line(id));
  r.ended_at = unix_millis_now();
  return r;
}

}  // namespace mvd
