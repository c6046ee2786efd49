// The machine's memory as the kernel reports it (/proc/meminfo), in bytes;
// figures the kernel does not give are 0.
#pragma once

#include <cstdint>

namespace mvd::platform {

struct SystemMemory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swap_total = 0;
  std::uint64_t swap_free = 0;
};

SystemMemory read_system_memory();

}  // namespace mvd::platform
