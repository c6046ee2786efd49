// The model source commands bound so far: the vision projector binding.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::models {

void bind_model_source_commands(ipc::CommandRegistry& registry);

}  // namespace mvd::models
