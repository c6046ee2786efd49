// The page's commands on the role context table: `role_context_save` keeps
// the size the user chose for a model, `role_context_view` answers the
// configured and active sizes, falling back on the context of the model's
// saved manual multi-GPU placement when no server size is known.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "models/context/role_context_table.hpp"

namespace mvd {

namespace ipc {
class CommandRegistry;
}

// The context_tokens of the first saved placement that is manual, in "multi"
// mode and of the same model file; none also when the file cannot be read.
std::optional<std::uint32_t> saved_multi_gpu_context(std::string_view model_file);

RoleContextView role_context_view(std::string_view model);

void bind_role_context_commands(ipc::CommandRegistry& registry);

}  // namespace mvd
