// The commands of task checkpoints and the task history: listing the tasks
// that wait for a resume, resuming one, listing the stored histories. All
// three run on the command thread.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::ipc {

void bind_task_record_commands(CommandRegistry& registry);

}  // namespace mvd::ipc
