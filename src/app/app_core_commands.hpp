// The commands of the application core: local-only mode and link opening,
// the onboarding wizard's state, and the close and ask trace logs. All run
// on the command thread, one at a time.
#pragma once

namespace mvd {
namespace ipc {
class CommandRegistry;
}

void bind_app_core_commands(ipc::CommandRegistry& registry);

}  // namespace mvd
