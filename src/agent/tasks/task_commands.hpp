// The commands of the task registry, the task activity log and task
// authorization. runtime_task_cancel runs on a run-time worker, the others
// on the command thread; none of the registry's commands fails.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::ipc {

void bind_task_commands(CommandRegistry& registry);

}  // namespace mvd::ipc
