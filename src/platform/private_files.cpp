#include "platform/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/environment.hpp"

namespace mvd::platform {
namespace {

std::mutex g_log_lock;

Error system_error(int err) { return Error(std::error_code(err, std::system_category()).message()); }

// Adds `tail` at the end of the very file that `read` was read from, when
// it is still there with the size it was read at; false when that cannot
// be made sure (the caller then replaces the file).
bool append_to_read_file(const std::filesystem::path& path, const FileHandle& read, std::size_t read_size,
                         std::string_view tail) {
  FileHandle fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  struct stat was {}, now {};
  if (::fstat(read.get(), &was) != 0 || ::fstat(fd.get(), &now) != 0) return false;
  if (was.st_dev != now.st_dev || was.st_ino != now.st_ino || !S_ISREG(now.st_mode) ||
      static_cast<std::size_t>(now.st_size) != read_size)
    return false;
  while (!tail.empty()) {
    const ssize_t n = ::write(fd.get(), tail.data(), tail.size());
    if (n < 0 && errno == EINTR) continue;
    // A short or failed write leaves a part of the line; the file is then
    // replaced whole, so that it holds exactly the cut text.
    if (n <= 0) return false;
    tail.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path FolderEntry::path() const {
  return std::filesystem::path("/proc/self/fd") / std::to_string(folder.get()) / name;
}

bool FolderEntry::is_link() const {
  struct stat st {};
  return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

bool FolderEntry::exists() const {
  struct stat st {};
  return ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<FileHandle> FolderEntry::open_regular() const {
  FileHandle fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) return system_error(errno);
  TRY(regular_file_size(fd.get()));
  return fd;
}

Result<void> FolderEntry::remove() const {
  if (::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) return system_error(errno);
  return {};
}

namespace {

// The names that lead from `root` to `path` by their text; none when `path`
// does not lie beneath it (or is `root` itself and `may_be_root` is false),
// or when a name is "." or "..".
std::optional<std::vector<std::string>> names_beneath(const std::filesystem::path& root,
                                                      const std::filesystem::path& path, bool may_be_root) {
  const std::string& r = root.native();
  const std::string& f = path.native();
  std::string base = r;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  std::string own = f;
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  if (may_be_root && own == base) return std::vector<std::string>();
  if (f.size() <= base.size() || f.compare(0, base.size(), base) != 0 || (base != "/" && f[base.size()] != '/'))
    return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : std::filesystem::path(f.substr(base.size())))
    if (part != "/" && !part.empty()) names.push_back(part.string());
  if (names.empty() && !may_be_root) return std::nullopt;
  for (const auto& name : names)
    if (name == "." || name == "..") return std::nullopt;
  return names;
}

FileHandle walk_beneath(int at, const std::vector<std::string>& names, bool make) {
  FileHandle here(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!here.valid()) return here;
  for (const auto& name : names) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      errno = EXDEV;
      return FileHandle();
    }
    bool made = false;
    if (make) {
      made = ::mkdirat(here.get(), name.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) return FileHandle();
    }
    FileHandle next(::openat(here.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return next;
    // The umask may only take rights away; this makes the mode exact.
    if (made && ::fchmod(next.get(), 0700) != 0) return FileHandle();
    here = std::move(next);
  }
  return here;
}

}  // namespace

std::filesystem::path OwnFolder::at() const { return std::filesystem::path("/proc/self/fd") / std::to_string(handle.get()); }

Result<FolderEntry> open_entry_beneath(const std::filesystem::path& root, const std::filesystem::path& file) {
  auto names = names_beneath(root, file, false);
  if (!names) return Error(std::string(kNotBeneath));
  FileHandle root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return system_error(errno);
  const std::string last = names->back();
  names->pop_back();
  FileHandle at = open_folder_beneath(root_fd.get(), *names);
  if (!at.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Error(std::string(kLinkOnTheWay));
    return system_error(errno);
  }
  return FolderEntry{std::move(at), last};
}

std::vector<std::string> folder_entry_names(const FileHandle& folder) {
  std::vector<std::string> names;
  const int fd = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

FileHandle open_folder_beneath(int at, const std::vector<std::string>& names) { return walk_beneath(at, names, false); }

FileHandle make_folder_beneath(int at, const std::vector<std::string>& names) { return walk_beneath(at, names, true); }

Result<OwnFolder> open_folder_under(const std::filesystem::path& root, const std::filesystem::path& folder, bool make) {
  auto names = names_beneath(root, folder, true);
  if (!names) return Error(std::string(kNotBeneath));
  if (make) TRY(make_private_folders(root));
  FileHandle root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return system_error(errno);
  FileHandle at = walk_beneath(root_fd.get(), *names, make);
  if (!at.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Error(std::string(kLinkOnTheWay));
    return system_error(errno);
  }
  return OwnFolder{folder, std::move(at)};
}

Result<ReadFile> read_own_file(const FolderEntry& entry) {
  FileHandle fd(::openat(entry.folder.get(), entry.name.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ELOOP) return Error(std::string(kLinkAtEntry));
    return system_error(errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return Error(std::string(kNotARegularFile));
  if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return Error(std::string(kNotOwnFile));
  return read_regular_handle(std::move(fd));
}

namespace {

// The default ACL "owner: rwx, group: none, others: none" in the kernel's
// xattr form (version 2, entries sorted by tag).
void set_owner_only_default_acl(int dir) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct Acl {
    std::uint32_t version;
    Entry entries[3];
  };
  constexpr std::uint32_t kUndefinedId = 0xffffffffu;
  const Acl acl{2, {{0x01, 07, kUndefinedId}, {0x04, 0, kUndefinedId}, {0x20, 0, kUndefinedId}}};
  // A file system without ACLs keeps the narrowed modes only.
  (void)::fsetxattr(dir, "system.posix_acl_default", &acl, sizeof acl, 0);
}

void narrow_tree(int dir, int depth) {
  (void)::fchmod(dir, 0700);
  set_owner_only_default_acl(dir);
  if (depth > 32) return;
  const int listing = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      FileHandle sub(::openat(dir, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.valid()) narrow_tree(sub.get(), depth + 1);
    } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
      (void)::fchmodat(dir, e->d_name, st.st_mode & 0700, 0);
    }
  }
  ::closedir(d);
}

}  // namespace

Result<void> make_private_tree(const std::filesystem::path& folder) {
  TRY(make_private_folders(folder));
  // The folder itself is where its owner put it; below it nothing is followed.
  FileHandle dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return system_error(errno);
  narrow_tree(dir.get(), 0);
  return {};
}

std::filesystem::path user_temp_base() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    auto value = env_bytes(name);
    if (value && !value->empty() && value->front() == '/') return std::filesystem::path(*value);
  }
  return std::filesystem::path("/tmp");
}

Result<OwnFolder> open_own_temp_folder(const std::filesystem::path& base, std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
    return Error(std::string("invalid folder name"));
  std::filesystem::path folder = base / std::string(name);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_error(errno);
  // O_NOFOLLOW: a link planted at the folder's place is refused, not followed.
  FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return system_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return Error(std::string("folder not private to the user"));
  return OwnFolder{std::move(folder), std::move(fd)};
}

namespace {

// make_private_folders with errno's value on failure, 0 on success.
int make_folders_0700(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (errno != ENOENT) return errno;
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder)
    if (int err = make_folders_0700(parent)) return err;
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return errno;
    // Made meanwhile by someone else: theirs to keep as it is.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return ENOTDIR;
    return 0;
  }
  // The umask may only take rights away; this makes the mode exact.
  if (::chmod(folder.c_str(), 0700) != 0) return errno;
  return 0;
}

}  // namespace

Result<void> make_private_folders(const std::filesystem::path& folder) {
  if (int err = make_folders_0700(folder)) return system_error(err);
  return {};
}

void make_private_folders(const std::filesystem::path& folder, std::error_code& ec) {
  const int err = make_folders_0700(folder);
  ec = err != 0 ? std::error_code(err, std::system_category()) : std::error_code();
}

Result<void> append_bounded_log(const std::filesystem::path& path, std::string_view line, const LogCut& cut,
                                LogFlush flush) {
  std::lock_guard lock(g_log_lock);
  TRY(make_private_folders(path.parent_path()));
  std::string current;
  FileHandle read;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    auto file = read_regular_file(path);
    if (!file.ok()) return std::move(file).error();
    // The replace keeps a file's mode; a log made wider elsewhere is narrowed.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(file->handle.get(), 0600) != 0) return system_error(errno);
    current = std::move(file->bytes);
    read = std::move(file->handle);
  } else if (errno != ENOENT) {
    return system_error(errno);
  }
  if (flush == LogFlush::flushed) return atomic_replace(path, cut(std::move(current), line));
  // Most writes only add the line: the new text then begins with the old
  // one, and writing its end onto the file gives the same bytes as a
  // rewrite, at the cost of one small write.
  const std::size_t old_size = current.size();
  const std::string kept = read.valid() ? current : std::string();
  const std::string next = cut(std::move(current), line);
  if (read.valid() && next.size() >= old_size && std::memcmp(next.data(), kept.data(), old_size) == 0 &&
      append_to_read_file(path, read, old_size, std::string_view(next).substr(old_size)))
    return {};
  return replace_unflushed(path, next);
}

}  // namespace mvd::platform
