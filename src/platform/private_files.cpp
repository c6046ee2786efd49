#include "platform/private_files.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "platform/atomic_file.hpp"

namespace mvd::platform {
namespace {

std::mutex g_log_lock;

Error system_error(int err) { return Error(std::error_code(err, std::system_category()).message()); }

}  // namespace

Result<void> make_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return system_error(ENOTDIR);
  }
  if (errno != ENOENT) return system_error(errno);
  const auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder) TRY(make_private_folders(parent));
  if (::mkdir(folder.c_str(), 0700) != 0) {
    if (errno != EEXIST) return system_error(errno);
    // Made meanwhile by someone else: theirs to keep as it is.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return system_error(ENOTDIR);
    return {};
  }
  // The umask may only take rights away; this makes the mode exact.
  if (::chmod(folder.c_str(), 0700) != 0) return system_error(errno);
  return {};
}

Result<void> append_bounded_log(const std::filesystem::path& path, std::string_view line, const LogCut& cut,
                                LogFlush flush) {
  std::lock_guard lock(g_log_lock);
  TRY(make_private_folders(path.parent_path()));
  std::string current;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    auto file = read_regular_file(path);
    if (!file.ok()) return std::move(file).error();
    // The replace keeps a file's mode; a log made wider elsewhere is narrowed.
    if ((st.st_mode & 07777) != 0600 && ::fchmod(file->handle.get(), 0600) != 0) return system_error(errno);
    current = std::move(file->bytes);
  } else if (errno != ENOENT) {
    return system_error(errno);
  }
  const std::string next = cut(std::move(current), line);
  return flush == LogFlush::flushed ? atomic_replace(path, next) : replace_unflushed(path, next);
}

}  // namespace mvd::platform
