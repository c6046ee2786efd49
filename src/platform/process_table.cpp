/*
 * Walks /proc to list processes and read their details, and ends whole process trees with SIGKILL.
 * Both tree killers take one listing, read each stat for its parent link, and grow the chosen
 * roots into a set through with_descendants before signalling. kill_terminal_processes repeats
 * that scan until nothing is found or its time is up, and pairs each id with a start time, since
 * an id alone can pass to another process. PidHandle instead holds one process by a pidfd and
 * polls it for its end.
 */
#include "platform/process_table.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <system_error>
#include <thread>

namespace mvd::platform {
namespace {

// Only an all-digit name is a process, so "self" gives none. The range check follows each digit,
// which keeps v far from 64-bit overflow: "4294967296" is turned down at its last digit.
std::optional<std::uint32_t> pid_of(const char* name) {
  if (!*name) return std::nullopt;
  std::uint64_t v = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// A small file of /proc in one read.
bool read_small(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  // Reads until the end because /proc files report no usable size up front. False from this
  // function means the open failed; a later read error leaves the text gathered so far.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return true;
}

// /proc/<pid>/stat: "pid (comm) S ppid pgrp ... starttime ..."; comm may hold
// blanks and parentheses, so the fields are read after its last ")".
std::optional<ProcessStat> read_stat(std::uint32_t pid) {
  std::string text;
  if (!read_small("/proc/" + std::to_string(pid) + "/stat", text)) return std::nullopt;
  const auto close = text.rfind(')');
  // A blank stands between ")" and the state letter, hence the offset of two; a text cut before
  // the letter gives none.
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcessStat f;
  f.state = text[close + 2];
  // Fields 4 (ppid) to 22 (starttime).
  unsigned long long v[19];
  const char* p = text.c_str() + close + 3;
  for (auto& x : v) {
    char* end = nullptr;
    // strtoull skips the blanks itself, and end == p means it found no number. A field of -1, as
    // tpgid can be, still parses by wrapping; it is not among those kept.
    x = std::strtoull(p, &end, 10);
    if (end == p) return std::nullopt;
    p = end;
  }
  // v[i] holds field i + 4, so the terminal (field 7) is v[3] and starttime (field 22) is v[18].
  f.ppid = static_cast<std::uint32_t>(v[0]);
  f.pgrp = static_cast<std::uint32_t>(v[1]);
  f.session = static_cast<std::uint32_t>(v[2]);
  f.tty = v[3];
  f.start_time = v[18];
  return f;
}

}  // namespace

Result<std::vector<ProcessEntry>> list_processes(const char* proc_root) {
  DIR* dir = ::opendir(proc_root);
  if (!dir) return fail(std::error_code(errno, std::system_category()).message());
  std::vector<ProcessEntry> out;
  std::string root(proc_root);
  std::string comm;
  while (dirent* e = ::readdir(dir)) {
    auto pid = pid_of(e->d_name);
    if (!pid) continue;
    if (!read_small(root + "/" + e->d_name + "/comm", comm)) continue;  // gone meanwhile
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out.push_back({*pid, comm});
  }
  ::closedir(dir);
  return out;
}

std::string process_executable(std::uint32_t pid) {
  char buf[4096];
  const auto link = "/proc/" + std::to_string(pid) + "/exe";
  // readlink adds no terminating NUL, so the path is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  std::string path(buf, static_cast<std::size_t>(n));
  // Linux appends this mark once the running file has been unlinked, for instance by an update:
  // "/usr/bin/foo (deleted)" gives "/usr/bin/foo".
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

std::vector<std::string> process_arguments(std::uint32_t pid) {
  std::string raw;
  if (!read_small("/proc/" + std::to_string(pid) + "/cmdline", raw)) return {};
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b". The last
  // NUL moves start to the size, so it adds no extra argument.
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::optional<ProcessStat> process_stat(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  return read_stat(pid);
}

bool process_alive(std::uint32_t pid) {
  if (pid == 0) return false;
  const auto st = read_stat(pid);
  // A zombie keeps its stat entry until its parent reaps it, so a readable stat alone does not
  // mean alive.
  return st && st->state != 'Z' && st->state != 'X';
}

namespace {

// The roots and everything below them by parent links, each once.
std::set<std::uint32_t> with_descendants(std::vector<std::uint32_t> pending,
                                         const std::multimap<std::uint32_t, std::uint32_t>& children) {
  std::set<std::uint32_t> tree;
  while (!pending.empty()) {
    const auto p = pending.back();
    pending.pop_back();
    // The set drops ids reached twice and ends any loop in the links, which were read at different
    // moments. With roots 10 and 12 and 12 a child of 10, the second 12 is skipped.
    if (!tree.insert(p).second) continue;
    auto [a, b] = children.equal_range(p);
    for (auto it = a; it != b; ++it) pending.push_back(it->second);
  }
  return tree;
}

}  // namespace

void kill_process_tree(std::uint32_t pid) {
  // Id 0 must not get through: kill(0, ...) signals the caller's own process group.
  if (pid == 0 || pid == static_cast<std::uint32_t>(::getpid())) return;
  // Parent links of every process, then the descendants of pid.
  std::multimap<std::uint32_t, std::uint32_t> children;
  // Stays empty when pid was not seen in the scan; the group kill is then skipped, while pid
  // itself is still signalled.
  std::optional<ProcessStat> root;
  if (auto all = list_processes(); all.ok()) {
    for (const auto& p : *all) {
      auto st = read_stat(p.pid);
      if (!st) continue;
      if (p.pid == pid) root = st;
      children.emplace(st->ppid, p.pid);
    }
  }
  const std::set<std::uint32_t> tree = with_descendants({pid}, children);
  // Stop the tree first so no member forks a new one meanwhile.
  for (auto p : tree) ::kill(static_cast<pid_t>(p), SIGSTOP);
  // A negative id addresses a group. This also reaches members whose parent link no longer leads
  // to pid, but only if pid leads the group; otherwise the group may hold unrelated processes.
  if (root && root->pgrp == pid) ::kill(-static_cast<pid_t>(pid), SIGKILL);
  // SIGKILL works on stopped processes too, so no SIGCONT is needed.
  for (auto p : tree) ::kill(static_cast<pid_t>(p), SIGKILL);
}

namespace {

// True when one of the process's descriptors is `path`.
bool holds_file(std::uint32_t pid, const std::string& path) {
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return false;
  bool found = false;
  char buf[256];
  while (!found)
    if (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const ssize_t n = ::readlinkat(::dirfd(dir), e->d_name, buf, sizeof buf);
      // Compares the link's text, so path must be spelled as the kernel shows it. The length test
      // keeps "/dev/pts/1" from matching "/dev/pts/12".
      found = n > 0 && static_cast<std::size_t>(n) == path.size() && path.compare(0, path.size(), buf, n) == 0;
    } else {
      break;
    }
  ::closedir(dir);
  return found;
}

// SIGKILL to the process scanned with that start time, and no other.
void kill_checked(std::uint32_t pid, std::uint64_t start_time) {
  // The pidfd is opened before the start time is read. A match then proves that the descriptor
  // holds the scanned process; the other order would leave a gap for the id to be reused.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  const auto now = read_stat(pid);
  if (!now || now->start_time != start_time) {
    if (fd >= 0) ::close(fd);
    return;
  }
  if (fd >= 0) {
    ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
  } else {
    ::kill(static_cast<pid_t>(pid), SIGKILL);  // a system without pidfds
  }
}

}  // namespace

bool kill_terminal_processes(std::uint32_t session, std::uint64_t leader_start, std::uint64_t tty,
                             const std::string& slave_path, std::chrono::milliseconds bound) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // A leader's id taken by another process: that number names someone
    // else's session now.
    if (session != 0)
      if (const auto leader = read_stat(session); leader && leader->start_time != leader_start) session = 0;
    auto all = list_processes();
    if (!all) return false;
    std::multimap<std::uint32_t, std::uint32_t> children;
    std::map<std::uint32_t, std::uint64_t> started;
    std::vector<std::uint32_t> roots;
    for (const auto& p : *all) {
      const auto st = read_stat(p.pid);
      // Zombies cannot be killed and would keep the tree from ever being empty. Leaving out the
      // program's own id here keeps it out of both roots and children.
      if (!st || st->state == 'Z' || st->state == 'X' || p.pid == self) continue;
      children.emplace(st->ppid, p.pid);
      started[p.pid] = st->start_time;
      // A zero session, zero tty or empty path switches its test off. The descriptor walk comes
      // last because it is the costly one.
      if ((session != 0 && st->session == session) || (tty != 0 && st->tty == tty) ||
          (!slave_path.empty() && holds_file(p.pid, slave_path)))
        roots.push_back(p.pid);
    }
    const std::set<std::uint32_t> tree = with_descendants(std::move(roots), children);
    if (tree.empty()) return true;
    // Checked after the scan and before the kills, so a zero bound scans once and only reports.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Every id in the tree came from this scan, so started has an entry for it.
    for (auto p : tree) kill_checked(p, started[p]);
    // Gives the killed processes time to exit; the next scan also finds children forked after this
    // listing.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}


std::optional<uid_t> process_owner(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
  return st.st_uid;
}

std::optional<PidHandle> PidHandle::open(std::uint32_t pid) {
  // A larger id would turn negative as a pid_t.
  if (pid == 0 || pid > 0x7FFFFFFFu) return std::nullopt;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return PidHandle(fd);
}

// The source gives up its descriptor, so exactly one handle closes it.
PidHandle::PidHandle(PidHandle&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

PidHandle& PidHandle::operator=(PidHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PidHandle::~PidHandle() {
  if (fd_ >= 0) ::close(fd_);
}

bool PidHandle::alive() const { return !wait_exit(std::chrono::milliseconds(0)); }

bool PidHandle::kill() const { return ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) == 0; }

bool PidHandle::wait_exit(std::chrono::milliseconds bound) const {
  // A pidfd reads as ready once its process has ended.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // Recomputed on each turn so that interrupting signals do not lengthen the wait. It is held at
    // 0 or above because poll takes a negative timeout as forever.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace mvd::platform
