// Binds the SSH profile and workspace commands.
#pragma once

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"

namespace mvd::ipc {

void bind_ssh_commands(CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::ipc
