// The page's nine terminal commands: create and approve open their shell
// as one job of the blocking pool ("Démarrage interrompu." when that job
// breaks down); the others run on the command thread.
#pragma once

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"

namespace mvd::ipc {

void bind_workspace_terminal_commands(CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::ipc
