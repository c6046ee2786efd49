#include "platform/known_folders.hpp"

#include <unistd.h>

#include <string>

#include "platform/environment.hpp"

namespace mvd::platform {

std::optional<std::filesystem::path> local_app_data_dir() {
  if (auto v = env_bytes("LOCALAPPDATA")) return std::filesystem::path(*v);
  // The XDG base-directory rules: a relative value is invalid and ignored.
  if (auto v = env_bytes("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') return std::filesystem::path(*v);
  if (auto home = env_bytes("HOME"); home && !home->empty()) {
    return std::filesystem::path(*home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> executable_path() {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  if (buf.empty() || buf[0] != '/') return std::nullopt;
  return std::filesystem::path(buf);
}

std::optional<std::filesystem::path> executable_dir() {
  auto exe = executable_path();
  if (!exe) return std::nullopt;
  auto dir = exe->parent_path();
  if (dir.empty()) return std::nullopt;
  return dir;
}

}  // namespace mvd::platform
