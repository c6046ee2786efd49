#include "platform/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>
#include <mutex>

namespace mvd::platform {
namespace fs = std::filesystem;

namespace {

std::mutex reader_mutex;
DiskFreeReader& reader() {
  static auto* r = new DiskFreeReader();
  return *r;
}

std::optional<std::uint64_t> statvfs_available(const fs::path& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return std::nullopt;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(v.f_bavail) * v.f_frsize;
  constexpr auto most = std::numeric_limits<std::uint64_t>::max();
  return bytes > most ? most : static_cast<std::uint64_t>(bytes);
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

fs::path nearest_existing_ancestor(const fs::path& path) {
  if (path.empty() || exists_following_links(path)) return path;
  fs::path current = path;
  for (;;) {
    fs::path parent = current.parent_path();
    if (parent.empty() || parent == current) return path;
    if (exists_following_links(parent)) return parent;
    current = std::move(parent);
  }
}

DiskFree disk_free_bytes(const fs::path& path) {
  const fs::path existing = nearest_existing_ancestor(path);
  DiskFreeReader replaced;
  {
    std::lock_guard lock(reader_mutex);
    replaced = reader();
  }
  const auto bytes = replaced ? replaced(existing) : statvfs_available(existing);
  if (!bytes) return {};
  return {true, *bytes};
}

void set_disk_free_reader(DiskFreeReader r) {
  std::lock_guard lock(reader_mutex);
  reader() = std::move(r);
}

}  // namespace mvd::platform
