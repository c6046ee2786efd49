#include "hardware/hardware_commands.hpp"

#include "hardware/gpu_inventory.hpp"
#include "hardware/system_snapshot.hpp"
#include "ipc/blocking_fallback.hpp"
#include "ipc/command_registry.hpp"

namespace mvd {

void bind_hardware_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking("hardware_snapshot", run_time, [] { return sample_system_snapshot(hardware_state()); });
  ipc::bind_blocking_with_fallback(
      registry, "gpu_inventory", run_time, [](const std::string&) { return fallback_gpu_inventory(); },
      [] { return collect_gpu_inventory(); });
}

}  // namespace mvd
