// The model source commands: the vision projector binding and the downloads.
#pragma once

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"

namespace mvd::models {

void bind_model_source_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::models
