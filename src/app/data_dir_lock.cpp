#include "app/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <mutex>
#include <optional>
#include <variant>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "platform/private_files.hpp"

namespace mvd {
namespace {

std::mutex g_held_mutex;
// The lock of this process, kept open (and so held) until it ends.
std::optional<platform::FileHandle>& held_lock() {
  static auto* held = new std::optional<platform::FileHandle>();
  return *held;
}
std::filesystem::path& held_dir() {
  static auto* dir = new std::filesystem::path();
  return *dir;
}

constexpr DataDirHolder kHolders[] = {DataDirHolder::Window, DataDirHolder::Ipc, DataDirHolder::CapabilitySeed};

constexpr StateFileKind kDataFolderKind{"le dossier de données", "Le dossier de données"};

// "Impossible de réserver le dossier de données <path>.", the cause in
// French, the system's text as the details.
DataDirLockFailure lock_failure(const std::filesystem::path& dir, const Error& cause) {
  return {false, quoted_failure_text(i18n_translate("start.lock_failed", {{"path", dir.string()}}), cause,
                                     kDataFolderKind, dir, false)};
}

DataDirLockFailure lock_failure(const std::filesystem::path& dir, int error) {
  return lock_failure(dir, Error(std::generic_category().message(error)));
}

// The one-byte record lock that names the holder: shared, so that two
// starts at once do not refuse each other on it; only the flock decides.
bool mark_holder(int fd, DataDirHolder holder, short type) {
  struct flock mark {};
  mark.l_type = type;
  mark.l_whence = SEEK_SET;
  mark.l_start = static_cast<off_t>(holder);
  mark.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &mark) == 0;
}

// The holder another open of the folder marked, if any.
std::optional<DataDirHolder> marked_holder(int fd) {
  for (DataDirHolder holder : kHolders) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(holder);
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK) return holder;
  }
  return std::nullopt;
}

std::string already_open_text(const std::filesystem::path& dir, std::optional<DataDirHolder> holder) {
  const std::string path = dir.string();
  if (!holder) return i18n_translate("start.already_open.unknown", {{"path", path}});
  switch (*holder) {
    case DataDirHolder::Window:
      return i18n_translate("start.already_open", {{"path", path}});
    case DataDirHolder::Ipc:
      return i18n_translate("start.already_open.tool", {{"path", path}, {"program", "mvd-ipc"}});
    case DataDirHolder::CapabilitySeed:
      return i18n_translate("start.already_open.tool", {{"path", path}, {"program", "mvd-capability-seed"}});
  }
  return i18n_translate("start.already_open.unknown", {{"path", path}});
}

// The lock of one folder: its handle, or why not.
std::variant<platform::FileHandle, DataDirLockFailure> lock_data_dir(const std::filesystem::path& dir,
                                                                     DataDirHolder holder) {
  if (auto made = platform::make_private_folders(dir); !made) return lock_failure(dir, made.error());
  // The folder itself carries the lock: nothing is created in it, so a
  // second program changes no byte there, and no listing or backup of the
  // folder meets a lock file. A data folder the user put elsewhere behind a
  // link is followed: the lock sits on the real folder, whichever name
  // reaches it.
  platform::FileHandle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return lock_failure(dir, errno);
  // Marked first, so that whoever finds the folder held can read the mark.
  const bool marked = mark_holder(fd.get(), holder, F_RDLCK);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    const int error = errno;
    if (marked) mark_holder(fd.get(), holder, F_UNLCK);
    if (error == EWOULDBLOCK) return DataDirLockFailure{true, already_open_text(dir, marked_holder(fd.get()))};
    return lock_failure(dir, error);
  }
}

}  // namespace

std::optional<DataDirLockFailure> hold_data_dir_lock(DataDirHolder holder) {
  const auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  std::lock_guard lock(g_held_mutex);
  if (held_lock() && held_dir() == *dir) return std::nullopt;
  auto taken = lock_data_dir(*dir, holder);
  if (auto* failure = std::get_if<DataDirLockFailure>(&taken)) return std::move(*failure);
  held_lock() = std::move(std::get<platform::FileHandle>(taken));
  held_dir() = *dir;
  return std::nullopt;
}

}  // namespace mvd
