/*
 * Connects the saved placements to the role context view: the lookup below is passed to
 * view_role_context as a function, and two registry commands expose saving and viewing by model
 * name.
 */
#include "capability/role_context_commands.hpp"

#include <string>

#include "ipc/command_registry.hpp"
#include "runtime/instance_record.hpp"

namespace mvd {

std::optional<std::uint32_t> saved_multi_gpu_context(std::string_view model_file) {
  for (const auto& p : load_saved_placements()) {
    const auto* file = p.get_string("model_file");
    const auto* mode = p.get_string("mode");
    const auto* manual = p.get("manual");
    // A record counts when its mode is "multi" and its manual flag is a true boolean; a missing
    // field or another type skips it.
    if (!file || !mode || *mode != "multi" || !manual || !manual->is_bool() || !manual->as_bool()) continue;
    if (!model_paths_equal(*file, model_file)) continue;
    const auto* tokens = p.get("context_tokens");
    // The first matching record decides: without a readable token count the answer is nullopt, and
    // later records are not tried.
    if (!tokens) return std::nullopt;
    auto size = codec::from_value<std::uint32_t>(*tokens);
    return size.ok() ? std::optional<std::uint32_t>(*size) : std::nullopt;
  }
  return std::nullopt;
}

RoleContextView role_context_view(std::string_view model) {
  return view_role_context(model, saved_multi_gpu_context);
}

void bind_role_context_commands(ipc::CommandRegistry& registry) {
  registry.bind(
      "role_context_save",
      [](std::string model, std::uint32_t configured) -> Result<void> {
        role_context_save(model, configured);
        return {};
      },
      ipc::arg<std::string>("model"), ipc::arg<std::uint32_t>("configured"));
  registry.bind(
      "role_context_view", [](std::string model) { return role_context_view(model); },
      ipc::arg<std::string>("model"));
}

}  // namespace mvd
