// The hardware view's commands.
#pragma once

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

// hardware_snapshot: one sampling on the blocking pool.
void bind_hardware_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
