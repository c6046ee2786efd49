#include "hardware/hardware_commands.hpp"

#include "hardware/system_snapshot.hpp"
#include "ipc/command_registry.hpp"

namespace mvd {

void bind_hardware_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking("hardware_snapshot", run_time, [] { return sample_system_snapshot(hardware_state()); });
}

}  // namespace mvd
