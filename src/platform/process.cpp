#include "platform/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "platform/process_table.hpp"

extern char** environ;

namespace mvd::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child shares the spawner's memory until its exec (clone with CLONE_VM
// and CLONE_VFORK: no page tables are copied, the spawner thread sleeps
// meanwhile). Everything it touches is prepared before; it makes only plain
// system calls and tells why it failed through `error`.
struct SpawnRequest {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int fds[3] = {-1, -1, -1};
  pid_t parent = -1;
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;  // the child's errno when it could not start the program
  int fd_limit = 0;  // where closing descriptors one by one stops, without close_range
  // A pty child: the spawner opens the pair; the child takes the slave.
  const PtySize* pty = nullptr;
  int pty_master = -1;
  int pty_slave = -1;
  dev_t pty_device = 0;
  char pty_name[64] = {};
  bool pty_failed = false;
  bool done = false;
};

[[noreturn]] void fail_in_child(SpawnRequest& r) {
  r.error = errno ? errno : ECHILD;
  _exit(127);
}

int child_after_clone(void* arg) {
  SpawnRequest& r = *static_cast<SpawnRequest*>(arg);
  // Every signal is still blocked (the spawner thread's mask): no handler of
  // the program may run on this stack in the shared memory. The handlers are
  // reset first, then the mask is emptied, so the program starts clean.
  // A shell on a pty is told of our end by the terminal's hang-up alone: a
  // second SIGHUP from the death signal, arriving while the shell forwards
  // the first to its jobs, kills it before it has, and the jobs stay behind.
  if (!r.pty) ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != r.parent) _exit(127);  // the program is ending
  if (r.pty) {
    // A session of its own, the slave its controlling terminal.
    if (::setsid() < 0) fail_in_child(r);
    if (::ioctl(r.pty_slave, TIOCSCTTY, 0) != 0) fail_in_child(r);
  } else if (::setpgid(0, 0) != 0) {
    fail_in_child(r);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &old) != 0) continue;
    // SIGPIPE is ignored by many programs and would stay so across the exec.
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN))
      ::sigaction(sig, &dfl, nullptr);
  }
  for (int i = 0; i < 3; ++i) {
    if (r.fds[i] == i) {
      if (::fcntl(i, F_SETFD, 0) != 0) fail_in_child(r);
    } else if (::dup2(r.fds[i], i) < 0) {
      fail_in_child(r);
    }
  }
  // Nothing past the three streams: a descriptor the program was given
  // without close-on-exec (a socket, a secret file) must not reach code the
  // user's workspace runs.
  if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
    for (int fd = 3; fd < r.fd_limit; ++fd) ::close(fd);
  if (r.cwd && ::chdir(r.cwd) != 0) fail_in_child(r);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(r.path, r.argv, r.envp);
  fail_in_child(r);
}

int exit_code_of(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 1;
}

int exit_code_of(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status
         : info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED ? 128 + info.si_status
                                                                     : 1;
}

// What the reaper knows, under one lock: the children ChildProcess owns
// (their statuses are kept for the owners), the groups the program started,
// each with its leader's start time (a group number is reused only after
// every member is gone, and then by a new leader that started later), and
// the detached leaders whose status nobody wants.
struct OwnChild {
  bool exited = false;
  int code = 0;
};
// The reaper thread runs until the program's last instant, so what it
// touches is never destroyed: static destructors at exit would pull it
// from under the thread.
std::mutex& reap_mutex = *new std::mutex;
std::map<pid_t, OwnChild>& own_children = *new std::map<pid_t, OwnChild>;
std::map<pid_t, std::uint64_t>& started_groups = *new std::map<pid_t, std::uint64_t>;
std::set<pid_t>& detached_leaders = *new std::set<pid_t>;

bool group_has_member(pid_t g) { return ::kill(-g, 0) == 0 || errno == EPERM; }

void remember_group(pid_t g) {
  const auto st = process_stat(static_cast<std::uint32_t>(g));
  std::lock_guard lock(reap_mutex);
  started_groups[g] = st ? st->start_time : 0;
}

void forget_group(pid_t g) {
  std::lock_guard lock(reap_mutex);
  started_groups.erase(g);
}

bool started_group_locked(pid_t g) {
  const auto it = started_groups.find(g);
  if (it == started_groups.end()) return false;
  if (!group_has_member(g)) {
    started_groups.erase(it);
    return false;
  }
  const auto leader = process_stat(static_cast<std::uint32_t>(g));
  if (leader && leader->pgrp == static_cast<std::uint32_t>(g) && it->second != 0 &&
      leader->start_time != it->second) {
    started_groups.erase(it);
    return false;
  }
  return true;
}

void prune_started_groups() {
  std::lock_guard lock(reap_mutex);
  std::erase_if(started_groups, [](const auto& g) { return !group_has_member(g.first); });
}

// Collects a finished child that is the reaper's to collect: an owned one
// (its status is kept), a detached leader, or a member of a started group
// (an orphan, whatever left it). False when it is someone else's.
bool collect_claimed(pid_t pid) {
  const auto st = process_stat(static_cast<std::uint32_t>(pid));
  std::lock_guard lock(reap_mutex);
  const auto own = own_children.find(pid);
  const bool claimed = own != own_children.end() || detached_leaders.erase(pid) > 0 ||
                       (st && started_group_locked(static_cast<pid_t>(st->pgrp)));
  if (!claimed) return false;
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == pid && own != own_children.end()) own->second = {true, exit_code_of(status)};
  return true;
}

constexpr auto kReapPeriod = std::chrono::milliseconds(100);

[[noreturn]] void reaper_loop() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::map<pid_t, Clock::time_point> unclaimed;  // when each was first seen finished
  for (;;) {
    siginfo_t info{};
    // Looks without collecting: what is someone else's stays theirs.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid > 0) {
      const pid_t pid = info.si_pid;
      if (collect_claimed(pid)) {
        unclaimed.erase(pid);
        continue;  // others may be waiting behind it
      }
      const auto now = Clock::now();
      if (now - unclaimed.try_emplace(pid, now).first->second >= kUnclaimedChildGrace) {
        int status = 0;
        (void)::waitpid(pid, &status, WNOHANG);
        unclaimed.erase(pid);
        continue;
      }
    }
    const auto now = Clock::now();
    std::erase_if(unclaimed, [&](const auto& u) { return now - u.second > 4 * kUnclaimedChildGrace; });
    prune_started_groups();
    std::this_thread::sleep_for(kReapPeriod);
  }
}

// Orphans of our children come back to us, and the reaper collects them.
void start_reaper() {
  static const bool started = [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread(reaper_loop).detach();
    return true;
  }();
  (void)started;
}

// Groups with members left when their child was released; each later spawn
// kills them again, so they do not stay for long.
std::mutex& abandoned_mutex = *new std::mutex;
std::vector<pid_t>& abandoned_groups = *new std::vector<pid_t>;

void end_abandoned() {
  std::lock_guard lock(abandoned_mutex);
  std::vector<pid_t> still;
  for (pid_t g : abandoned_groups) {
    ::kill(-g, SIGKILL);
    if (group_has_member(g)) still.push_back(g);
    else forget_group(g);
  }
  abandoned_groups.swap(still);
}

class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner();  // lives as long as the program
    return *s;
  }

  void run(SpawnRequest& r) {
    std::unique_lock lock(mutex_);
    queue_.push_back(&r);
    cv_.notify_all();
    cv_.wait(lock, [&] { return r.done; });
  }

 private:
  Spawner() {
    start_reaper();
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    const pid_t self = ::getpid();
    for (;;) {
      SpawnRequest* r = nullptr;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        r = queue_.front();
        queue_.pop_front();
      }
      start_one(*r, self);
      std::lock_guard lock(mutex_);
      r->done = true;
      cv_.notify_all();
    }
  }

  // The child's own stack; one spawn at a time uses it.
  static constexpr std::size_t kChildStack = 64 * 1024;
  alignas(64) static inline char child_stack[kChildStack];

  // The pair is opened here, by the thread whose children these are.
  static bool open_pty(SpawnRequest& r) {
    winsize ws{};
    ws.ws_row = r.pty->rows;
    ws.ws_col = r.pty->cols;
    if (::openpty(&r.pty_master, &r.pty_slave, nullptr, nullptr, &ws) != 0) return false;
    struct stat st {};
    if (::fcntl(r.pty_master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(r.pty_slave, F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(r.pty_master, F_SETFL, ::fcntl(r.pty_master, F_GETFL) | O_NONBLOCK) != 0 ||
        ::fstat(r.pty_slave, &st) != 0 || ::ptsname_r(r.pty_master, r.pty_name, sizeof r.pty_name) != 0) {
      const int saved = errno;
      close_fd(r.pty_master);
      close_fd(r.pty_slave);
      errno = saved;
      return false;
    }
    r.pty_device = st.st_rdev;
    for (int& fd : r.fds) fd = r.pty_slave;
    return true;
  }

  static void start_one(SpawnRequest& r, pid_t self) {
    r.parent = self;
    r.fd_limit = static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 65536));
    r.error = 0;
    if (r.pty && !open_pty(r)) {
      r.error = errno ? errno : ENXIO;
      r.pty_failed = true;
      return;
    }
    start_child(r);
    // The child holds the slave now (or never will).
    close_fd(r.pty_slave);
    if (r.pid < 0) close_fd(r.pty_master);
  }

  static void start_child(SpawnRequest& r) {
    char* const top = child_stack + kChildStack;
    int pidfd = -1;
    pid_t pid = ::clone(child_after_clone, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &r, &pidfd);
    if (pid < 0 && errno == EINVAL) {  // a kernel without pidfds from clone
      pidfd = -1;
      pid = ::clone(child_after_clone, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &r);
    }
    if (pid < 0) {
      r.error = errno;
      return;
    }
    // Here the child has either started the program or ended.
    if (r.error != 0) {
      if (pidfd >= 0) ::close(pidfd);
      int st = 0;  // unclaimed: the reaper leaves it to us
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    {
      std::lock_guard lock(reap_mutex);
      own_children[pid] = {};
    }
    r.pid = pid;
    r.pidfd = pidfd;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<SpawnRequest*> queue_;
};

Result<int> open_stream(StreamMode mode, const std::optional<std::filesystem::path>& file, int inherit_fd,
                        int& parent_end) {
  switch (mode) {
    case StreamMode::Inherit:
      return inherit_fd;
    case StreamMode::Null: {
      int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (fd < 0) return fail(errno_text(errno));
      return fd;
    }
    case StreamMode::File: {
      if (!file) return fail("no file given for the stream");
      // A link at the stream's path is refused, never followed.
      int fd = ::open(file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) return fail(errno_text(errno));
      return fd;
    }
    case StreamMode::Pipe: {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
      parent_end = p[0];
      return p[1];
    }
  }
  return fail("bad stream mode");
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool is_started_group(pid_t pgid) {
  if (pgid <= 0) return false;
  std::lock_guard lock(reap_mutex);
  return started_group_locked(pgid);
}

void reap_detached(pid_t leader) {
  start_reaper();
  remember_group(leader);
  std::lock_guard lock(reap_mutex);
  detached_leaders.insert(leader);
}

std::optional<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir.assign(1, '.');
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const ProcessSpec& spec) {
  end_abandoned();
  auto path = resolve_program(spec.program);
  if (!path) return fail(errno_text(ENOENT));

  std::vector<std::string> argv_text{spec.program};
  argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = spec.clear_env ? nullptr : environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool drop = false;
    for (const auto& r : spec.env_remove) drop = drop || name == r;
    for (const auto& [n, v] : spec.env_set) drop = drop || name == n;
    if (!drop) env_text.emplace_back(entry);
  }
  for (const auto& [n, v] : spec.env_set) env_text.push_back(n + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_parent = -1;
  int in_fd = -1;
  if (spec.pty) {
    in_fd = -1;  // the spawner gives the child the pty's slave
  } else if (spec.stdin_mode == StreamMode::Pipe) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(errno_text(errno));
    in_fd = p[0];
    in_parent = p[1];
  } else {
    in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_fd < 0) return fail(errno_text(errno));
  }
  int out_parent = -1, err_parent = -1;
  const StreamMode out_mode = spec.pty ? StreamMode::Inherit : spec.stdout_mode;
  const StreamMode err_mode = spec.pty ? StreamMode::Inherit : spec.stderr_mode;
  auto out = open_stream(out_mode, spec.stdout_file, 1, out_parent);
  if (!out) {
    close_fd(in_fd);
    close_fd(in_parent);
    return out.error();
  }
  auto err = open_stream(err_mode, spec.stderr_file, 2, err_parent);
  if (!err) {
    close_fd(in_fd);
    close_fd(in_parent);
    if (*out != 1) ::close(*out);
    close_fd(out_parent);
    return err.error();
  }

  std::string cwd = spec.working_dir ? spec.working_dir->string() : std::string();
  SpawnRequest r;
  r.path = path->c_str();
  r.argv = argv.data();
  r.envp = envp.data();
  r.cwd = spec.working_dir ? cwd.c_str() : nullptr;
  r.fds[0] = in_fd;
  r.fds[1] = *out;
  r.fds[2] = *err;
  if (spec.pty) r.pty = &*spec.pty;
  try {
    Spawner::instance().run(r);
  } catch (const std::system_error& e) {  // the spawner thread could not start
    r.pid = -1;
    r.error = e.code().value() ? e.code().value() : EAGAIN;
  }

  close_fd(in_fd);
  if (*out != 1) ::close(*out);
  if (*err != 2) ::close(*err);
  if (r.pid < 0) {
    close_fd(in_parent);
    close_fd(out_parent);
    close_fd(err_parent);
    if (r.pty_failed) return fail(std::string(kPtyUnavailable) + errno_text(r.error));
    return fail(errno_text(r.error));
  }
  remember_group(r.pid);
  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = r.pid;
  // Made with the child itself where the kernel can, else opened at once,
  // while the id still names this child; -1 on systems without pidfds.
  child->pidfd_ = r.pidfd >= 0 ? r.pidfd : static_cast<int>(::syscall(SYS_pidfd_open, r.pid, 0));
  child->in_fd_ = in_parent;
  child->out_fd_ = out_parent;
  child->err_fd_ = err_parent;
  child->pty_master_ = r.pty_master;
  child->pty_device_ = r.pty_device;
  child->pty_slave_path_ = r.pty ? std::string(r.pty_name) : std::string();
  return child;
}

ChildProcess::~ChildProcess() {
  close_fd(pty_master_);
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  kill_group();
  wait_exit(std::chrono::seconds(2));
  std::lock_guard lock(mutex_);
  observe_locked();
  {
    // From now on its status is nobody's: the reaper collects it as a
    // member of its group.
    std::lock_guard r(reap_mutex);
    own_children.erase(pid_);
  }
  close_fd(pidfd_);
  if (!reaped_ || !group_gone_) {
    std::lock_guard a(abandoned_mutex);
    abandoned_groups.push_back(pid_);
  } else {
    forget_group(pid_);
  }
}

int ChildProcess::take_stdin() {
  std::lock_guard lock(mutex_);
  return std::exchange(in_fd_, -1);
}

int ChildProcess::take_stdout() {
  std::lock_guard lock(mutex_);
  return std::exchange(out_fd_, -1);
}

int ChildProcess::take_stderr() {
  std::lock_guard lock(mutex_);
  return std::exchange(err_fd_, -1);
}

int ChildProcess::take_pty_master() {
  std::lock_guard lock(mutex_);
  return std::exchange(pty_master_, -1);
}

Result<void> resize_pty(int master, PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return fail(errno_text(errno));
  return {};
}

void ChildProcess::observe_locked() {
  if (!group_gone_) {
    // The group's finished members are collected at once, as the reaper
    // would a moment later; the leader's status goes where the reaper keeps it.
    std::lock_guard r(reap_mutex);
    int status = 0;
    for (pid_t got; (got = ::waitpid(-pid_, &status, WNOHANG)) > 0;)
      if (got == pid_)
        if (const auto it = own_children.find(pid_); it != own_children.end())
          it->second = {true, exit_code_of(status)};
  }
  if (!reaped_) {
    std::lock_guard r(reap_mutex);
    const auto it = own_children.find(pid_);
    if (it != own_children.end() && it->second.exited) {
      reaped_ = exited_ = true;
      exit_code_ = it->second.code;
    }
  }
  if (reaped_ && !group_gone_ && !group_has_member(pid_)) group_gone_ = true;
  // Its one use, telling of the leader's end, is over: an ended child kept
  // for its status (a stopped server's registry entry) holds no handle.
  if (reaped_) close_fd(pidfd_);
}

ProcessStatus ChildProcess::query() {
  std::lock_guard lock(mutex_);
  observe_locked();
  if (!exited_) {
    siginfo_t info{};
    if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      observe_locked();  // the reaper collected it meanwhile
      if (!exited_) return {ProcessState::Unknown, 0};
    } else if (info.si_pid == 0) {
      return {ProcessState::Running, 0};
    } else {
      // Finished; the reaper collects it and keeps the same status.
      exited_ = true;
      exit_code_ = exit_code_of(info);
    }
  }
  return {ProcessState::Exited, exit_code_};
}

std::optional<int> ChildProcess::exit_code() {
  const auto s = query();
  if (s.state != ProcessState::Exited) return std::nullopt;
  return s.exit_code;
}

void ChildProcess::signal_group(int sig) {
  std::lock_guard lock(mutex_);
  observe_locked();
  // Under the reaper's lock the leader cannot be collected, so its id
  // cannot pass to another process between the check and the signal.
  std::lock_guard r(reap_mutex);
  const auto it = own_children.find(pid_);
  const bool leader_uncollected = it != own_children.end() && !it->second.exited;
  if (!group_gone_ && (leader_uncollected || started_group_locked(pid_))) ::kill(-pid_, sig);
  if (leader_uncollected) ::kill(pid_, sig);
}

void ChildProcess::kill_group() { signal_group(SIGKILL); }

bool ChildProcess::wait_exit(std::chrono::milliseconds bound, std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + bound;
  bool pidfd_fired = false;
  for (;;) {
    if (query().state != ProcessState::Running) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto nap = std::max(std::chrono::milliseconds(1), std::min(step, left));
    int exit_fd = -1;
    {
      std::lock_guard lock(mutex_);
      exit_fd = pidfd_;
    }
    if (exit_fd >= 0 && !pidfd_fired) {
      // Readable once the leader has ended; `step` still bounds each nap.
      pollfd p{exit_fd, POLLIN, 0};
      const int n = ::poll(&p, 1, static_cast<int>(nap.count()));
      if (n < 0 && errno != EINTR) std::this_thread::sleep_for(nap);
      pidfd_fired = n > 0;  // stays readable: from now on plain naps
    } else {
      std::this_thread::sleep_for(nap);
    }
  }
}

bool ChildProcess::wait_group_end(std::chrono::milliseconds bound, std::chrono::milliseconds step) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      observe_locked();
      if (group_gone_) return true;
    }
    const auto now = Clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    std::this_thread::sleep_for(std::max(std::chrono::milliseconds(1), std::min(step, left)));
  }
}

namespace {

// A write to a pipe whose reader is gone must fail, not end the program.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE) {
    const timespec now{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

}  // namespace

RunOutput run_bounded(ProcessSpec spec, const BoundedRun& run) {
  RunOutput result;
  spec.stdin_mode = run.pipe_input ? StreamMode::Pipe : StreamMode::Null;
  spec.stdout_mode = StreamMode::Pipe;
  spec.stderr_mode = StreamMode::Pipe;
  const auto start = Clock::now();
  auto child = ChildProcess::spawn(spec);
  if (!child) {
    result.start_error = child.message();
    return result;
  }
  result.started = true;
  auto& proc = **child;
  int in = proc.take_stdin();
  int fds[2] = {proc.take_stdout(), proc.take_stderr()};
  std::string* sinks[2] = {&result.out, &result.err};
  bool* truncated[2] = {&result.out_truncated, &result.err_truncated};
  const std::size_t caps[2] = {run.max_out, run.max_err};
  std::size_t sent = 0;
  if (in >= 0 && run.input.empty()) close_fd(in);
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  const int exit_fd = proc.exit_event_fd();
  const auto deadline = start + run.limit;
  std::optional<Clock::time_point> exited_at;
  char buf[65536];
  while (fds[0] >= 0 || fds[1] >= 0 || !exited_at) {
    const auto now = Clock::now();
    if (now > deadline) {
      result.timed_out = true;
      break;
    }
    if (!exited_at && proc.query().state != ProcessState::Running) {
      exited_at = now;
      close_fd(in);  // nobody reads it any more
      continue;      // both streams may be done already
    }
    if (exited_at && now - *exited_at > run.grace) break;
    pollfd p[4];
    int n = 0;
    int which[4];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        p[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    if (in >= 0) {
      p[n] = {in, POLLOUT, 0};
      which[n++] = 2;
    }
    if (!exited_at && exit_fd >= 0) {
      p[n] = {exit_fd, POLLIN, 0};
      which[n++] = 3;
    }
    const auto until = exited_at ? std::min(deadline, *exited_at + run.grace) : deadline;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1;
    // Without a pidfd the end of the child is looked for every 5 ms.
    const long long cap = exit_fd >= 0 || exited_at ? 1000 : 5;
    const int wait_ms = static_cast<int>(std::max<long long>(0, std::min<long long>(left, cap)));
    if (::poll(p, n, wait_ms) < 0 && errno != EINTR) break;
    for (int k = 0; k < n; ++k) {
      if (!(p[k].revents & (POLLIN | POLLOUT | POLLHUP | POLLERR))) continue;
      const int i = which[k];
      if (i == 3) continue;  // the child ended: the next round notes it
      if (i == 2) {
        const ssize_t w = write_without_sigpipe(in, run.input.data() + sent, run.input.size() - sent);
        if (w > 0) sent += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EINTR && errno != EAGAIN) || sent == run.input.size()) close_fd(in);
        continue;
      }
      const ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got > 0) {
        std::string& sink = *sinks[i];
        const std::size_t room = caps[i] - std::min(caps[i], sink.size());
        sink.append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), room));
        if (static_cast<std::size_t>(got) > room) *truncated[i] = true;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        close_fd(fds[i]);
      }
    }
  }
  close_fd(in);
  close_fd(fds[0]);
  close_fd(fds[1]);
  if (!result.timed_out && !exited_at) {
    const auto now = Clock::now();
    const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                     : std::chrono::milliseconds(0);
    if (!proc.wait_exit(left, std::chrono::milliseconds(5))) result.timed_out = true;
  }
  if (result.timed_out) {
    proc.kill_group();
    proc.wait_exit(std::chrono::seconds(2));
  }
  result.status = proc.query();
  return result;
}

RunOutput run_bounded(ProcessSpec spec, std::chrono::milliseconds limit, std::size_t max_bytes) {
  BoundedRun run;
  run.limit = limit;
  run.max_out = run.max_err = max_bytes;
  return run_bounded(std::move(spec), run);
}

}  // namespace mvd::platform
