// The five profile commands; all run on the command thread, in order.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::ipc {

void bind_profile_commands(CommandRegistry& registry);

}  // namespace mvd::ipc
