// Binds the remote administration commands (the inspection so far). Kept
// apart from the inspection's header so that the binder's callers see no
// SSH types.
#pragma once

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"

namespace mvd::ipc {

void bind_remote_admin_commands(CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::ipc
