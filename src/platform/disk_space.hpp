// Free space of a volume, as the writers of model-sized files ask it: the
// bytes an unprivileged caller may still use (quotas and the reserve for
// root honoured), read on the nearest folder of the path that exists.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

namespace mvd::platform {

struct DiskFree {
  bool known = false;
  std::uint64_t bytes = 0;
  friend bool operator==(const DiskFree&, const DiskFree&) = default;
};

// The free bytes of the volume of nearest_existing_ancestor(path); (false, 0)
// when they cannot be read.
DiskFree disk_free_bytes(const std::filesystem::path& path);

// The path when it is empty or exists (links followed); else its nearest
// existing parent; the path itself when no parent exists.
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path);

// The reading that disk_free_bytes makes of an existing path, replaceable
// by tests; an empty function puts the system's reading back.
using DiskFreeReader = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
void set_disk_free_reader(DiskFreeReader reader);

}  // namespace mvd::platform
