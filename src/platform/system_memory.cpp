/*
 * Reads meminfo under the configured proc root entry by entry and keeps four of its figures; the
 * loop ends at the first entry that is not a word and a number.
 */
#include "platform/system_memory.hpp"

#include <fstream>
#include <string>

#include "platform/system_roots.hpp"

namespace mvd::platform {

SystemMemory read_system_memory() {
  SystemMemory m;
  std::ifstream in(system_roots().proc / "meminfo");
  std::string key, rest;
  std::uint64_t kib = 0;
  while (in >> key >> kib) {
    std::getline(in, rest);
    // Held at the maximum, since the product would otherwise wrap to a small figure.
    const std::uint64_t bytes = kib > UINT64_MAX / 1024 ? UINT64_MAX : kib * 1024;
    if (key == "MemTotal:") m.total = bytes;
    else if (key == "MemAvailable:") m.available = bytes;
    else if (key == "SwapTotal:") m.swap_total = bytes;
    else if (key == "SwapFree:") m.swap_free = bytes;
  }
  return m;
}

}  // namespace mvd::platform
