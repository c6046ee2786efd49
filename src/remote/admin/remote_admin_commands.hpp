// Binds the remote administration commands: the inspection, the admin,
// docker and proxy previews and runs, and the sudo forget. Kept apart from
// their headers so that the binder's callers see no SSH types.
#pragma once

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"

namespace mvd::ipc {

void bind_remote_admin_commands(CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::ipc
