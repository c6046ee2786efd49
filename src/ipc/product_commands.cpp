/*
 * Fills one command registry by handing it to two binders, core commands before saved state.
 */
#include "ipc/product_commands.hpp"

#include "agent/saved_state_commands.hpp"
#include "ipc/app_core_commands.hpp"

namespace mvd::ipc {

void bind_product_commands(CommandRegistry& registry, RunTime&) {
  bind_app_core_commands(registry);
  bind_saved_state_commands(registry);
}

}  // namespace mvd::ipc
