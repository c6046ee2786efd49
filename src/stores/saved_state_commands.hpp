// The commands of the saved tasks, the saved memories and the conversation
// history with its recovery copy. All run on the command thread, one at a
// time.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::ipc {

void bind_saved_state_commands(CommandRegistry& registry);

}  // namespace mvd::ipc
