// The model source commands bound so far: the vision projector binding, the
// hub explorer, the Ollama acquisition and the Hugging Face downloads.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::models {

void bind_model_source_commands(ipc::CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::models
