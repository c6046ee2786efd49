// The hardware view's commands.
#pragma once

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

// hardware_snapshot: one sampling on the blocking pool. gpu_inventory: one
// inventory there; a job that breaks down answers the fallback inventory.
// The sensor bridge's status (never an error: a broken job answers the
// fallback record), setup, removal, start and stop, each one job there.
// model_gpu_options and model_gpu_select: the multi-GPU choice of a model
// file over a fresh inventory, on the blocking pool.
void bind_hardware_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
