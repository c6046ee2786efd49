// The machine profile that planning and calibration read: the system, the
// architecture and the physical memory.
#pragma once

#include <cstdint>
#include <string>

namespace mvd {

struct MachineProfile {
  std::string os;            // "linux"
  std::string architecture;  // the kernel's machine name, e.g. "x86_64"
  std::uint64_t total_physical_bytes = 0;
  std::uint64_t available_physical_bytes = 0;
  std::uint64_t swap_total_bytes = 0;
  std::uint64_t swap_used_bytes = 0;
};

MachineProfile detect_machine_profile();

}  // namespace mvd
