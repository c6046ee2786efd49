#include "app/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <variant>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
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

DataDirLockFailure lock_failure(const std::filesystem::path& dir, std::string_view error) {
  return {false, i18n_translate("start.lock_failed", {{"path", dir.string()}, {"error", error}})};
}

// The lock of one folder: its handle, or why not.
std::variant<platform::FileHandle, DataDirLockFailure> lock_data_dir(const std::filesystem::path& dir) {
  if (auto made = platform::make_private_folders(dir); !made) return lock_failure(dir, made.message());
  // The folder itself carries the lock: nothing is created in it, so a
  // second program changes no byte there, and no listing or backup of the
  // folder meets a lock file. A data folder the user put elsewhere behind a
  // link is followed: the lock sits on the real folder, whichever name
  // reaches it.
  platform::FileHandle fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return lock_failure(dir, std::strerror(errno));
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return DataDirLockFailure{true, i18n_translate("start.already_open", {{"path", dir.string()}})};
    return lock_failure(dir, std::strerror(errno));
  }
}

}  // namespace

std::optional<DataDirLockFailure> hold_data_dir_lock() {
  const auto dir = app_data_dir();
  if (!dir) return std::nullopt;
  std::lock_guard lock(g_held_mutex);
  if (held_lock() && held_dir() == *dir) return std::nullopt;
  auto taken = lock_data_dir(*dir);
  if (auto* failure = std::get_if<DataDirLockFailure>(&taken)) return std::move(*failure);
  held_lock() = std::move(std::get<platform::FileHandle>(taken));
  held_dir() = *dir;
  return std::nullopt;
}

}  // namespace mvd
