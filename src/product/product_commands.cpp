#include "product/product_commands.hpp"

#include "agent/saved_state_commands.hpp"
#include "app/app_core_commands.hpp"
#include "runtime/runtime_commands.hpp"

namespace mvd::ipc {

void bind_product_commands(CommandRegistry& registry, RunTime& run_time) {
  bind_app_core_commands(registry);
  bind_saved_state_commands(registry);
  bind_runtime_commands(registry, run_time);
}

}  // namespace mvd::ipc
