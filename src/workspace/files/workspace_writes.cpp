/*
 * Resolves relative paths from one open root handle and changes files through the descriptor of
 * their parent folder. Paths go through components, which rejects names that are not a plain step
 * down, and open_beneath, which asks openat2 or, once that is refused for the process, walks by
 * hand. Content travels from prepare_temp to commit_replace or commit_create, and a temporary file
 * must end in a commit or in discard. Folder changes are flushed by flush_folder at once or, while
 * deferred, by a later flush_folders.
 */
#include "workspace/files/workspace_writes.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <deque>
#include <span>
#include <vector>

#include "app/refusal_codes.hpp"
#include "platform/private_files.hpp"
#include "records/content_hash.hpp"
#include "workspace/files/workspace_paths.hpp"

namespace mvd::workspace {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kEscapes = "path escapes the workspace";

// Set once openat2 is found refused (an older kernel, a container's
// seccomp filter): the process then walks without asking again.
std::atomic<bool> g_openat2_refused{false};

// The kernel's own limit of links followed in one lookup.
constexpr int kMaxLinks = 40;

// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS without openat2: one name at a
// time through no link (platform::open_folder_beneath), each link met read
// and its text walked the same way. ".." steps back along the folders
// held, never above the first, and never through the kernel's "..", so no
// lookup leaves the tree; an absolute link fails with EXDEV as it does
// beneath, a link of /proc (where the magic ones live) with ELOOP. As the
// kernel does, the folder reached must still lie beneath the first one by
// its path, or a folder moved out during the walk would pass.
int open_folder_by_walk(int dirfd, std::span<const std::string> names) {
  std::vector<platform::FileHandle> held;
  // The stack of open folders, with the starting one at the bottom; ".." pops it, and the handle
  // on top at the end is the answer.
  held.push_back(platform::open_folder_beneath(dirfd, {}));
  if (!held.back().valid()) return -1;
  // Names still to walk. The text of a link is put in front of them: for "a/l/c" with l pointing
  // to "../b", the queue becomes "..", "b", "c", and the walk ends in "b/c".
  std::deque<std::string> left(names.begin(), names.end());
  int links = 0;
  while (!left.empty()) {
    const std::string name = std::move(left.front());
    left.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (held.size() == 1) {
        errno = EXDEV;
        return -1;
      }
      held.pop_back();
      continue;
    }
    const int here = held.back().get();
    platform::FileHandle next = platform::open_folder_beneath(here, {name});
    if (next.valid()) {
      held.push_back(std::move(next));
      continue;
    }
    // Only these two errors can mean that the name is a link; any other ends the walk with its own
    // errno.
    if (errno != ELOOP && errno != ENOTDIR) return -1;
    std::optional<std::string> text = link_text(here, name);
    if (!text) {
      if (errno == EINVAL) errno = ENOTDIR;  // not a link: a file on the way
      return -1;
    }
    struct statfs fs_info {};
    if (::fstatfs(here, &fs_info) != 0) return -1;
    // The forty-first link ends the walk, which also stops links that point at each other.
    if (fs_info.f_type == PROC_SUPER_MAGIC || ++links > kMaxLinks) {
      errno = ELOOP;
      return -1;
    }
    if (text->empty()) {
      errno = ENOENT;
      return -1;
    }
    if (text->front() == '/') {
      errno = EXDEV;
      return -1;
    }
    std::vector<std::string> target;
    for (std::size_t start = 0; start <= text->size();) {
      const std::size_t end = std::min(text->find('/', start), text->size());
      target.push_back(text->substr(start, end - start));
      start = end + 1;
    }
    left.insert(left.begin(), target.begin(), target.end());
  }
  const std::optional<fs::path> top = descriptor_path(held.front().get());
  const std::optional<fs::path> reached = descriptor_path(held.back().get());
  if (!top || !reached || !path_within_root(*top, *reached)) {
    errno = EXDEV;
    return -1;
  }
  return held.back().release();
}

// Whether openat2 answering `err` says the call itself is refused.
bool openat2_refused(int err) {
  if (err == ENOSYS) return true;
  if (err != EPERM) return false;
  // EPERM may be this folder's own answer: the call is refused only when it
  // is refused for "/" too.
  open_how probe{};
  probe.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  const platform::FileHandle root(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, "/", &probe, sizeof probe)));
  return !root.valid() && errno == EPERM;
}

// The folder that `names` lead to beneath `dirfd`, links inside followed;
// -1 with errno set (EXDEV for a way out).
int open_beneath(int dirfd, std::span<const std::string> names) {
  if (!g_openat2_refused.load(std::memory_order_relaxed)) {
    // The leading "." makes an empty list of names open `dirfd` itself, which callers use for the
    // root.
    std::string path = ".";
    for (const std::string& n : names) path.append("/").append(n);
    open_how how{};
    // A readable descriptor, not an O_PATH one, since flush_folder later calls fsync on it.
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd = -1;
    // Under RESOLVE_BENEATH the kernel answers EAGAIN when a rename or mount elsewhere races with
    // a ".." in the lookup, so the same question is asked again.
    do fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EAGAIN);
    if (fd >= 0) return static_cast<int>(fd);
    // Kept because the probe in openat2_refused can overwrite errno.
    const int err = errno;
    if (!openat2_refused(err)) {
      errno = err;
      return -1;
    }
    g_openat2_refused.store(true, std::memory_order_relaxed);
  }
  return open_folder_by_walk(dirfd, names);
}

// Splits a path into names that are each a single step down. "/a", "a//b" and "a/" give an empty
// piece and are refused, as is the empty path.
Result<std::vector<std::string>> components(std::string_view relative) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view piece = relative.substr(start, end - start);
    if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos ||
        piece.find('\0') != std::string_view::npos)
      return Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace));
    parts.emplace_back(piece);
    start = end + 1;
  }
  if (parts.empty()) return Error("path is required");
  return parts;
}

Result<void> write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(system_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Result<std::optional<std::string>> read_at(int folder, const std::string& name) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the S_ISREG test then
  // refuses it. A link at the name is an error through O_NOFOLLOW, not an absent file.
  platform::FileHandle fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Error(system_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error(system_text(errno));
  if (!S_ISREG(st.st_mode)) return Error("file is not a regular file");
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(system_text(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace

// For "src/a.txt" and the token "12-3" the result is ".a.txt.mvd-apply-12-3". Only the first 80
// bytes of the file name are used, which leaves room for the suffix and a short token under the
// usual limit of 255 bytes.
std::string write_temp_name(std::string_view relative, std::string_view token) {
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  std::string out = ".";
  out.append(name.substr(0, 80)).append(".mvd-apply-").append(token);
  return out;
}

bool is_write_temp_name(std::string_view relative, std::string_view name) {
  // An empty token gives the fixed head, so this test follows whatever write_temp_name puts in
  // front of the token.
  const std::string head = write_temp_name(relative, "");
  if (!name.starts_with(head)) return false;
  std::string_view token = name.substr(head.size());
  if (token.ends_with('r')) token.remove_suffix(1);
  // With the head removed, "12-3" and "12-3r" pass; "12-", "-3" and "1-2-3" do not, the last
  // because its second dash is not a digit.
  const std::size_t dash = token.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == token.size()) return false;
  for (std::size_t i = 0; i < token.size(); ++i)
    if (i != dash && (token[i] < '0' || token[i] > '9')) return false;
  return true;
}

Result<WorkspaceDir> WorkspaceDir::open(const fs::path& root) {
  WorkspaceDir dir;
  dir.root_ = root;
  dir.handle_ = platform::FileHandle(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.handle_.valid()) return Error(system_text(errno));
  return dir;
}

// Opens the folder above `relative` and leaves the last name unresolved, so a link there is for
// the caller to treat. The descriptor keeps pointing at the same folder even if that folder is
// renamed afterwards.
Result<WorkspaceDir::Parent> WorkspaceDir::parent_of(std::string_view relative) const {
  const std::vector<std::string> parts = TRY(components(relative));
  Parent p;
  p.folder = platform::FileHandle(open_beneath(handle_.get(), std::span(parts).first(parts.size() - 1)));
  if (!p.folder.valid()) return (errno == EXDEV ? Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace)) : Error(system_text(errno)));
  p.name = parts.back();
  return p;
}

Result<std::optional<EntryInfo>> WorkspaceDir::entry(std::string_view relative) const {
  Result<Parent> parent = parent_of(relative);
  if (!parent) {
    // The error is recognised by its text, so parent_of must keep giving system_text(ENOENT)
    // unchanged for a missing folder, or absence would turn into a failure.
    if (parent.message() == system_text(ENOENT)) return std::optional<EntryInfo>();
    return Error(parent.message());
  }
  struct stat st {};
  if (::fstatat(parent->folder.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<EntryInfo>();
    return Error(system_text(errno));
  }
  return std::optional<EntryInfo>(EntryInfo{st.st_mode});
}

Result<std::optional<std::string>> WorkspaceDir::read_file(std::string_view relative) const {
  Result<Parent> parent = parent_of(relative);
  if (!parent) {
    if (parent.message() == system_text(ENOENT)) return std::optional<std::string>();
    return Error(parent.message());
  }
  return read_at(parent->folder.get(), parent->name);
}

Result<void> WorkspaceDir::make_parents(std::string_view relative, std::vector<std::string>* made) const {
  const std::vector<std::string> parts = TRY(components(relative));
  const std::span<const std::string> names(parts);
  std::string folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // Each step is resolved again from the root. For "a/b/c.txt" the loop opens the root and makes
    // "a", then opens "a" and makes "b"; "c.txt" is left alone.
    platform::FileHandle at(open_beneath(handle_.get(), names.first(i)));
    if (!at.valid()) return (errno == EXDEV ? Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace)) : Error(system_text(errno)));
    const bool created = ::mkdirat(at.get(), parts[i].c_str(), 0777) == 0;
    // EEXIST says only that something has the name, perhaps a file or a link; opening the folders
    // afterwards settles whether it can be entered.
    if (!created && errno != EEXIST) return Error(system_text(errno));
    folder.append(folder.empty() ? "" : "/").append(parts[i]);
    // Recorded at once, so that after a later failure the caller still knows which folders to take
    // away again.
    if (created && made) made->push_back(folder);
  }
  // The last folder must be a folder reached beneath the root.
  platform::FileHandle last(open_beneath(handle_.get(), names.first(parts.size() - 1)));
  if (!last.valid()) return (errno == EXDEV ? Error(std::string(kEscapes), std::string(refusal::kEscapesWorkspace)) : Error(system_text(errno)));
  return {};
}

// On success the caller owns a file on disk: dropping the PreparedTemp closes the descriptor but
// does not unlink the name.
Result<WorkspaceDir::PreparedTemp> WorkspaceDir::prepare_temp(std::string_view relative, std::string_view bytes,
                                                             std::optional<mode_t> mode,
                                                             std::string_view temp_name) const {
  PreparedTemp p;
  p.parent = TRY(parent_of(relative));
  p.temp = std::string(temp_name);
  const int folder = p.parent.folder.get();
  // O_EXCL makes a name already in use an error, and that return comes before any discard, so a
  // file that this call did not make stays.
  p.file = platform::FileHandle(::openat(folder, p.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                         mode ? (*mode & 07777) : 0666));
  if (!p.file.valid()) return Error(system_text(errno));
  Result<void> written = write_all(p.file.get(), bytes);
  // The umask was taken off the mode at creation; fchmod sets the wanted bits in full.
  if (written && mode && ::fchmod(p.file.get(), *mode & 07777) != 0) written = Error(system_text(errno));
  if (!written) {
    discard(p);
    return written.error();
  }
  ::sync_file_range(p.file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  return p;
}

void WorkspaceDir::discard(PreparedTemp& p) const {
  // An empty `temp` marks a file already moved or removed, so a second discard, or one after a
  // successful commit, does nothing.
  if (p.temp.empty() || !p.parent.folder.valid()) return;
  ::unlinkat(p.parent.folder.get(), p.temp.c_str(), 0);
  p.temp.clear();
  p.file = platform::FileHandle();
}

Result<void> WorkspaceDir::commit_replace(PreparedTemp& p, std::optional<std::optional<std::uint64_t>> expected_hash,
                                          std::string_view relative) const {
  const int folder = p.parent.folder.get();
  // The bytes must be on disk before the name points to them; otherwise a crash soon after the
  // rename could leave the target empty or short.
  if (::fsync(p.file.get()) != 0) {
    // discard makes system calls that may change errno, so it is saved first.
    const int err = errno;
    discard(p);
    return Error(system_text(err));
  }
  if (expected_hash) {
    Result<std::optional<std::string>> now = read_at(folder, p.parent.name);
    // The outer optional says whether to check at all, the inner one what to find: none means that
    // the name must be absent, a number is the content hash. A target that cannot be read counts
    // as not the same, and its own error is returned.
    const bool same = now && ((!*expected_hash && !now->has_value()) ||
                              (*expected_hash && now->has_value() && content_hash(**now) == **expected_hash));
    if (!same) {
      discard(p);
      return (now ? Error(std::string(kBeforeHashMismatch), std::string(refusal::kBeforeChanged)) : Error(now.message()));
    }
  }
  if (::renameat(folder, p.temp.c_str(), folder, p.parent.name.c_str()) != 0) {
    const int err = errno;
    discard(p);
    return Error(system_text(err));
  }
  p.temp.clear();
  flush_folder(p.parent, relative);
  return {};
}

Result<void> WorkspaceDir::commit_create(PreparedTemp& p, std::string_view relative) const {
  const int folder = p.parent.folder.get();
  if (::fsync(p.file.get()) != 0) {
    const int err = errno;
    discard(p);
    return Error(system_text(err));
  }
  // The kernel tests for an existing entry and renames in one step, so no look beforehand is
  // needed.
  if (::renameat2(folder, p.temp.c_str(), folder, p.parent.name.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    discard(p);
    return (err == EEXIST ? Error(std::string(kDestinationExists), std::string(refusal::kTargetExists)) : Error(system_text(err)));
  }
  p.temp.clear();
  flush_folder(p.parent, relative);
  return {};
}

Result<void> WorkspaceDir::replace_file(std::string_view relative, std::string_view bytes, mode_t mode,
                                        std::string_view temp_name,
                                        std::optional<std::optional<std::uint64_t>> expected_hash) const {
  // The rename puts a new file under the name, so the old one's permissions do not carry over and
  // `mode` has to be given.
  PreparedTemp p = TRY(prepare_temp(relative, bytes, mode, temp_name));
  return commit_replace(p, expected_hash, relative);
}

Result<void> WorkspaceDir::create_file(std::string_view relative, std::string_view bytes, std::optional<mode_t> mode,
                                       std::string_view temp_name) const {
  PreparedTemp p = TRY(prepare_temp(relative, bytes, mode, temp_name));
  return commit_create(p, relative);
}

Result<void> WorkspaceDir::rename_noreplace(std::string_view from, std::string_view to) const {
  Parent a = TRY(parent_of(from));
  Parent b = TRY(parent_of(to));
  if (::renameat2(a.folder.get(), a.name.c_str(), b.folder.get(), b.name.c_str(), RENAME_NOREPLACE) != 0)
    return (errno == EEXIST ? Error(std::string(kDestinationExists), std::string(refusal::kTargetExists)) : Error(system_text(errno)));
  // The rename changed both folders, so both are flushed; when they are the same one, a deferred
  // flush lists it once.
  flush_folder(b, to);
  flush_folder(a, from);
  return {};
}

Result<void> WorkspaceDir::remove_file(std::string_view relative) const {
  Parent p = TRY(parent_of(relative));
  if (::unlinkat(p.folder.get(), p.name.c_str(), 0) != 0) return Error(system_text(errno));
  flush_folder(p, relative);
  return {};
}

void WorkspaceDir::flush_folder(const Parent& parent, std::string_view relative) const {
  if (!defer_flush_) {
    ::fsync(parent.folder.get());
    return;
  }
  // Deferred folders are kept as paths, not open handles: "src/a.txt" waits as "src", and a file
  // in the root as the empty string.
  const std::size_t slash = relative.rfind('/');
  std::string folder = slash == std::string_view::npos ? std::string() : std::string(relative.substr(0, slash));
  for (const std::string& f : unflushed_)
    if (f == folder) return;
  unflushed_.push_back(std::move(folder));
}

Result<void> WorkspaceDir::flush_folders() const {
  std::vector<std::string> folders;
  folders.swap(unflushed_);
  for (const std::string& f : folders) {
    std::vector<std::string> names;
    // components refuses an empty path, so the root's entry goes on with no names and open_beneath
    // opens the root itself.
    if (!f.empty()) names = TRY(components(f));
    platform::FileHandle fd(open_beneath(handle_.get(), names));
    if (!fd.valid() || ::fsync(fd.get()) != 0) return Error(system_text(errno));
  }
  return {};
}

void WorkspaceDir::remove_temp(std::string_view relative, std::string_view temp_name) const {
  Result<Parent> p = parent_of(relative);
  if (!p) return;
  ::unlinkat(p->folder.get(), std::string(temp_name).c_str(), 0);
}

void WorkspaceDir::remove_folders_if_empty(const std::vector<std::string>& folders) const {
  // The list has outer folders first, so going backwards removes the inner ones before their
  // parents: "a/b", then "a". AT_REMOVEDIR fails on a folder with content, which is the whole
  // emptiness test.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    Result<Parent> p = parent_of(*it);
    if (p) ::unlinkat(p->folder.get(), p->name.c_str(), AT_REMOVEDIR);
  }
}

void WorkspaceDir::push_mtime(std::string_view relative, int seconds) const {
  Result<Parent> p = parent_of(relative);
  if (!p) return;
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is; only the modification time is set.
  times[0].tv_nsec = UTIME_OMIT;
  times[1] = now;
  times[1].tv_sec += seconds;
  ::utimensat(p->folder.get(), p->name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace mvd::workspace
