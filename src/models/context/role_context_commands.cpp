/*
 * Connects the role context table to the command registry and lends it one outside source, the
 * context of a saved multi-GPU placement, passed as a callback so that the table code does not
 * read placements itself.
 */
#include "models/context/role_context_commands.hpp"

#include "hardware/placement_store.hpp"
#include "ipc/command_registry.hpp"

namespace mvd {

std::optional<std::uint32_t> saved_multi_gpu_context(std::string_view model_file) {
  if (auto saved = saved_multi_gpu_placement(model_file)) return saved->context_tokens;
  return std::nullopt;
}

RoleContextView role_context_view(std::string_view model) {
  return view_role_context(model, saved_multi_gpu_context);
}

void bind_role_context_commands(ipc::CommandRegistry& registry) {
  registry.bind(
      "role_context_save",
      [](std::string model, std::uint32_t configured) -> Result<void> {
        // A blank name or a size below 512 still answers success, because the save reports nothing
        // back.
        role_context_save(model, configured);
        return {};
      },
      ipc::arg<std::string>("model"), ipc::arg<std::uint32_t>("configured"));
  registry.bind(
      "role_context_view", [](std::string model) { return role_context_view(model); },
      ipc::arg<std::string>("model"));
}

}  // namespace mvd
