// The commands whose bodies live in this library: the storage commands (the
// migration state's status and cancel, the removal of a partial download)
// and the model store's listing, import and deletion, which belong to the
// model sources.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::models {

void bind_storage_commands(ipc::CommandRegistry& registry);
void bind_model_store_commands(ipc::CommandRegistry& registry);

}  // namespace mvd::models
