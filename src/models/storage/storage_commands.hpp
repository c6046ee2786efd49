// The storage commands whose bodies live in this library: the migration
// state's status and cancel.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::models {

void bind_storage_commands(ipc::CommandRegistry& registry);

}  // namespace mvd::models
