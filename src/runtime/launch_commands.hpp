// The page's commands that start local servers: the configured runtime
// (`local_runtime_start`), a model for a role (`local_model_start`), a
// configured instance (`local_instance_start`) and the restart of a model
// with its new context (`local_model_context_reload`). Each launch runs as
// one job of the blocking pool.
#pragma once

#include "platform/result.hpp"
#include "runtime/local_runtime_config.hpp"

namespace mvd {
class RunTime;
namespace ipc {
class CommandRegistry;
}

Result<LocalRuntimeStatus> local_runtime_start_body();

void bind_local_launch_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd
