// The page's two project-list commands, both on the command thread.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::ipc {

void bind_workspace_projects_commands(CommandRegistry& registry);

}  // namespace mvd::ipc
