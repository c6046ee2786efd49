// The commands of the application core: local-only mode and link opening,
// the onboarding wizard's state, and the close and ask trace logs. All run
// on the command thread, one at a time.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::ipc {

void bind_app_core_commands(CommandRegistry& registry);

}  // namespace mvd::ipc
