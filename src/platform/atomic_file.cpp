/*
 * Writes new file content through a temporary name and a rename, and reads whole regular files
 * through an open descriptor. open_temp_beside makes the temporary and picks its mode,
 * replace_file fills and moves it, and flush_folder makes the new name last, at once or at the end
 * of the thread's FolderFlushBatch. The copy, link, staged and folder-relative variants take their
 * own route to the same rename. The public replaces other than replace_unflushed take
 * g_write_lock, which is not recursive, so none of them may call another while holding it.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/large_buffer.hpp"
#include "platform/private_files.hpp"

namespace mvd::platform {
namespace {

std::mutex g_write_lock;
std::atomic<std::uint64_t> g_temp_counter{0};
std::atomic<std::uint64_t> g_syncs{0};

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }
Error system_error(int err) { return Error(system_text(err)); }

// A bare name such as "state.json" has an empty parent, and opening an empty path fails, so the
// current folder is named as ".".
std::filesystem::path folder_of(const std::filesystem::path& target) {
  auto dir = target.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Counts the attempt before its result is known, so failed flushes are in atomic_sync_count too.
bool fsync_counted(int fd) {
  g_syncs.fetch_add(1, std::memory_order_relaxed);
  return ::fsync(fd) == 0;
}

// The folders the thread's batch has still to flush; none outside a batch.
thread_local std::vector<std::filesystem::path>* t_batch_folders = nullptr;

Result<void> sync_folder(const std::filesystem::path& dir) {
  FileHandle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return system_error(errno);
  // Some file systems cannot flush a folder; the rename is then as durable as
  // they make it.
  if (!fsync_counted(fd.get()) && errno != EINVAL) return system_error(errno);
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  // A write may take only part of the bytes: of 10000, a return of 4096 leaves 5904 for the next
  // turn. Stopping after one call could leave a cut file that is then renamed over the good one.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes and (when asked) flushes the temporary file, then moves it over the
// target.
Result<void> fill_and_move(FileHandle fd, mode_t mode, std::string_view bytes, const std::filesystem::path& tmp,
                           const std::filesystem::path& target, bool flush = true) {
  // fchmod, not the open mode, so that the umask cannot change the result.
  if (::fchmod(fd.get(), mode) != 0) return system_error(errno);
  TRY(write_all(fd.get(), bytes));
  // The flush must come before the rename: the other way round, a power cut could leave the new
  // name on a file whose data never reached the disk.
  if (flush && !fsync_counted(fd.get())) return system_error(errno);
  // release() comes before close(), so the handle's destructor cannot close the same number again
  // after another thread has been given it. A close that reports a late write error still stops
  // the rename.
  if (::close(fd.release()) != 0) return system_error(errno);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return Error("atomic replace failed: " + system_text(errno));
  return {};
}

}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number as if it
  // were open.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::uint64_t counter) {
  const std::string ending = "." + std::to_string(::getpid()) + "." + std::to_string(counter) + ".mvd-tmp";
  std::string name = target.filename().string();
  // A name near the 255 bytes a file name may hold keeps only its start and
  // a "~": the pid and counter alone keep the temporary unique. The cut
  // never falls inside a UTF-8 sequence.
  constexpr std::size_t kNameMax = 255;
  // With pid 12345 and counter 7 the ending is 16 bytes, so names up to 239 bytes stay whole. A
  // longer one keeps at most 238 bytes, which with the "~" and the ending makes 255 again.
  if (name.size() + ending.size() > kNameMax) {
    std::size_t keep = kNameMax - ending.size() - 1;
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    name.resize(keep);
    name += '~';
  }
  return target.parent_path() / (name + ending);
}

std::uint64_t atomic_temp_counter_peek() { return g_temp_counter.load(); }
std::uint64_t atomic_sync_count() { return g_syncs.load(); }

Result<std::uint64_t> regular_file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return system_error(errno);
  if (S_ISDIR(st.st_mode)) return system_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error(std::string(kNotARegularFile));
  return static_cast<std::uint64_t>(st.st_size);
}

namespace {
// O_NONBLOCK keeps a pipe at the path from blocking the open.
Result<FileHandle> open_for_reading(const std::filesystem::path& path, int extra_flags = 0) {
  FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags));
  if (!fd.valid()) return system_error(errno);
  return fd;
}
}  // namespace

Result<FileHandle> open_regular_file(const std::filesystem::path& path) {
  FileHandle fd = TRY(open_for_reading(path));
  TRY(regular_file_size(fd.get()));
  return fd;
}

Result<ReadFile> read_regular_file(const std::filesystem::path& path) {
  return read_regular_handle(TRY(open_for_reading(path)));
}

Result<ReadFile> read_regular_file_no_link(const std::filesystem::path& path) {
  return read_regular_handle(TRY(open_for_reading(path, O_NOFOLLOW)));
}

Result<ReadFile> read_regular_handle(FileHandle fd) {
  const std::uint64_t size = TRY(regular_file_size(fd.get()));
  ReadFile out;
  // The size is only a first guess, as the file may grow meanwhile. The one extra byte lets an
  // unchanged file end without growing the buffer: 100 bytes fill 100 of 101, and the next read
  // returns 0.
  reserve_large(out.bytes, static_cast<std::size_t>(size) + 1);
  out.bytes.resize(static_cast<std::size_t>(size) + 1);
  std::size_t used = 0;
  for (;;) {
    // A read into no space would also return 0 and look like the end of the file, so a full buffer
    // grows first: 101 becomes 4298.
    if (used == out.bytes.size()) out.bytes.resize(out.bytes.size() * 2 + 4096);
    const ssize_t n = ::read(fd.get(), out.bytes.data() + used, out.bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.bytes.resize(used);
  out.handle = std::move(fd);
  return out;
}

// A new private temporary beside `target` (O_EXCL) and the mode the
// replaced file has, or 0600 for a new one.
struct TempBeside {
  std::filesystem::path dir, tmp;
  FileHandle fd;
  mode_t mode = 0600;
};
static Result<TempBeside> open_temp_beside(const std::filesystem::path& target) {
  TempBeside t;
  t.dir = folder_of(target);
  TRY(make_private_folders(t.dir));
  struct stat st {};
  // lstat sees a link itself, so a link at the target gives no mode and is replaced as a name;
  // what it leads to stays as it is.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) t.mode = st.st_mode & 07777;
  // EEXIST means the name is taken, perhaps by a leftover of an earlier process that had the same
  // pid. The next turn draws a new counter, so nothing already there is opened.
  for (;;) {
    t.tmp = atomic_temp_path(target, g_temp_counter.fetch_add(1));
    t.fd = FileHandle(::open(t.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (t.fd.valid()) return t;
    if (errno != EEXIST && errno != EINTR) return system_error(errno);
  }
}

// The body of atomic_replace and replace_unflushed; the caller holds the
// write lock where it should.
static Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes, bool flush,
                                 bool private_mode = false) {
  auto t = TRY(open_temp_beside(target));
  if (private_mode) t.mode = 0600;
  if (auto moved = fill_and_move(std::move(t.fd), t.mode, bytes, t.tmp, target, flush); !moved) {
    ::unlink(t.tmp.c_str());
    return moved;
  }
  if (!flush) return {};
  // A failure here is reported although the rename is done: the target already has the new bytes,
  // only their name may not outlast a crash.
  return flush_folder(t.dir);
}

Result<void> flush_folder(const std::filesystem::path& dir) {
  if (t_batch_folders) {
    if (std::find(t_batch_folders->begin(), t_batch_folders->end(), dir) == t_batch_folders->end())
      t_batch_folders->push_back(dir);
    return {};
  }
  return sync_folder(dir);
}

// A batch made inside another stays inactive: its finish() returns success at once and the folders
// go to the outer batch. The list belongs to the thread, so a batch must be finished and destroyed
// on the thread that made it.
FolderFlushBatch::FolderFlushBatch() {
  if (t_batch_folders) return;
  t_batch_folders = new std::vector<std::filesystem::path>();
  active_ = true;
}

FolderFlushBatch::~FolderFlushBatch() { (void)finish(); }

Result<void> FolderFlushBatch::finish() {
  if (!active_) return {};
  // Cleared first, so the destructor's call after an explicit finish() does nothing.
  active_ = false;
  std::unique_ptr<std::vector<std::filesystem::path>> folders(t_batch_folders);
  t_batch_folders = nullptr;
  Result<void> out;
  for (const auto& dir : *folders) {
    auto synced = sync_folder(dir);
    if (!synced && out) out = std::move(synced);
  }
  return out;
}

// The whole of `source` appended to `out`: copy_file_range, or reads and
// writes where the file systems refuse it.
static Result<void> copy_whole(int source, int out) {
  // The kernel advances `offset` and leaves the source's own file position alone. Each call asks
  // for at most 1 GiB, so a larger file takes several turns, until a call returns 0.
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(source, &offset, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // The fallback is taken only while nothing has been copied; a later error is returned, not
    // retried.
    if (offset == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) break;
    return system_error(errno);
  }
  std::string buffer(std::size_t{1} << 20, '\0');
  for (;;) {
    const ssize_t n = ::pread(source, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_error(errno);
    if (n == 0) return {};
    offset += n;
    TRY(write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))));
  }
}

Result<void> atomic_copy_replace(const FileHandle& source, const std::filesystem::path& target, bool flush_folder) {
  struct stat src {};
  if (::fstat(source.get(), &src) != 0) return system_error(errno);
  if (!S_ISREG(src.st_mode)) return Error(std::string(kNotARegularFile));
  std::lock_guard lock(g_write_lock);
  auto t = TRY(open_temp_beside(target));
  auto fill = [&]() -> Result<void> {
    if (::fchmod(t.fd.get(), t.mode) != 0) return system_error(errno);
    TRY(copy_whole(source.get(), t.fd.get()));
    if (!fsync_counted(t.fd.get())) return system_error(errno);
    if (::close(t.fd.release()) != 0) return system_error(errno);
    if (::rename(t.tmp.c_str(), target.c_str()) != 0) return Error("atomic replace failed: " + system_text(errno));
    return {};
  };
  if (auto done = fill(); !done) {
    ::unlink(t.tmp.c_str());
    return done;
  }
  return flush_folder ? sync_folder(t.dir) : Result<void>{};
}

Result<void> atomic_replace(const std::filesystem::path& target, std::string_view bytes) {
  std::lock_guard lock(g_write_lock);
  return replace_file(target, bytes, true);
}

Result<void> atomic_replace_private(const std::filesystem::path& target, std::string_view bytes) {
  std::lock_guard lock(g_write_lock);
  return replace_file(target, bytes, true, true);
}

Result<void> replace_unflushed(const std::filesystem::path& target, std::string_view bytes) {
  return replace_file(target, bytes, false);
}

// The lock is let go when write() returns, so other replaces of the same target can happen before
// commit(); the last rename wins.
Result<StagedReplace> StagedReplace::write(const std::filesystem::path& target, std::string_view bytes) {
  std::lock_guard lock(g_write_lock);
  auto t = TRY(open_temp_beside(target));
  auto fill = [&]() -> Result<void> {
    if (::fchmod(t.fd.get(), 0600) != 0) return system_error(errno);
    TRY(write_all(t.fd.get(), bytes));
    if (!fsync_counted(t.fd.get())) return system_error(errno);
    if (::close(t.fd.release()) != 0) return system_error(errno);
    return {};
  };
  if (auto done = fill(); !done) {
    ::unlink(t.tmp.c_str());
    return done.error();
  }
  return StagedReplace(target, std::move(t.tmp));
}

// std::exchange empties the source's tmp_; a plain move leaves its content unspecified, and its
// destructor could then delete the temporary the new object still needs.
StagedReplace::StagedReplace(StagedReplace&& other) noexcept
    : target_(std::move(other.target_)), tmp_(std::exchange(other.tmp_, {})) {}

StagedReplace::~StagedReplace() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Result<void> StagedReplace::commit() {
  std::lock_guard lock(g_write_lock);
  // An empty tmp_ means already committed or moved from, so a second commit() fails with EINVAL's
  // text.
  if (tmp_.empty()) return system_error(EINVAL);
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) return Error("atomic replace failed: " + system_text(errno));
  // Cleared only after the rename worked: after a failed one the path stays, so commit() can be
  // tried again or the destructor removes the file.
  tmp_.clear();
  return flush_folder(folder_of(target_));
}

Result<void> atomic_replace_at(const FileHandle& folder, std::string_view name, std::string_view bytes) {
  // A slash would lead out of the folder, and a NUL would cut the name short at c_str(), so
  // another entry would be replaced.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return system_error(EINVAL);
  std::lock_guard lock(g_write_lock);
  const std::string target(name);
  mode_t mode = 0600;
  bool keep_owner = false;
  struct stat st {};
  if (::fstatat(folder.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 07777;
    keep_owner = true;
  }

  std::string tmp;
  FileHandle fd;
  for (;;) {
    tmp = atomic_temp_path(target, g_temp_counter.fetch_add(1)).string();
    fd = FileHandle(::openat(folder.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.valid()) break;
    if (errno != EEXIST && errno != EINTR) return system_error(errno);
  }
  auto fill = [&]() -> Result<void> {
    // Another owner is kept only where the system lets this process give
    // the file away; otherwise the new file is this process's.
    if (keep_owner && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
      if (::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) return system_error(errno);
    }
    // Done after fchown, because a change of owner can clear the set-user-ID and set-group-ID bits
    // that `mode` may carry.
    if (::fchmod(fd.get(), mode) != 0) return system_error(errno);
    TRY(write_all(fd.get(), bytes));
    if (!fsync_counted(fd.get())) return system_error(errno);
    if (::close(fd.release()) != 0) return system_error(errno);
    if (::renameat(folder.get(), tmp.c_str(), folder.get(), target.c_str()) != 0)
      return Error("atomic replace failed: " + system_text(errno));
    return {};
  };
  if (auto done = fill(); !done) {
    ::unlinkat(folder.get(), tmp.c_str(), 0);
    return done;
  }
  if (!fsync_counted(folder.get()) && errno != EINVAL) return system_error(errno);
  return {};
}

Result<void> atomic_link_replace(const FileHandle& source, const std::filesystem::path& target) {
  std::lock_guard lock(g_write_lock);
  struct stat src {};
  if (::fstat(source.get(), &src) != 0) return system_error(errno);
  if (!S_ISREG(src.st_mode)) return Error(std::string(kNotARegularFile));
  struct stat cur {};
  const bool target_exists = ::lstat(target.c_str(), &cur) == 0;
  if (target_exists && cur.st_dev == src.st_dev && cur.st_ino == src.st_ino) return {};

  // The descriptor's /proc entry names exactly the file that was read, even
  // if its path has been replaced since.
  const std::string proc = "/proc/self/fd/" + std::to_string(source.get());
  // A free name takes the link directly; linkat never replaces anything.
  if (!target_exists && ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  // EEXIST here means a name appeared since the lstat; it is then replaced through a temporary
  // link, as an existing target is.
  if (!target_exists && errno != EEXIST) return system_error(errno);

  std::filesystem::path tmp;
  for (;;) {
    tmp = atomic_temp_path(target, g_temp_counter.fetch_add(1));
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST && errno != EINTR) return system_error(errno);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved at once, because unlink may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Error("atomic replace failed: " + system_text(err));
  }
  // A rename between two names of one file does nothing; drop the extra name.
  struct stat left {};
  if (::lstat(tmp.c_str(), &left) == 0) ::unlink(tmp.c_str());
  return {};
}

Result<void> atomic_move(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::lock_guard lock(g_write_lock);
  if (::rename(from.c_str(), to.c_str()) != 0) return Error("atomic replace failed: " + system_text(errno));
  return {};
}

}  // namespace mvd::platform
