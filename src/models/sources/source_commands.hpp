// The model source commands bound so far: the vision projector binding, the
// hub explorer and the Ollama acquisition.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::models {

void bind_model_source_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::models
