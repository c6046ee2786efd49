#include "hardware/machine_profile.hpp"

#include <sys/utsname.h>

#include "platform/system_memory.hpp"

namespace mvd {

MachineProfile detect_machine_profile() {
  MachineProfile p;
  p.os = "linux";
  struct utsname u {};
  if (::uname(&u) == 0) p.architecture = u.machine;
  const auto m = platform::read_system_memory();
  p.total_physical_bytes = m.total;
  p.available_physical_bytes = m.available;
  p.swap_total_bytes = m.swap_total;
  p.swap_used_bytes = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
  return p;
}

}  // namespace mvd
