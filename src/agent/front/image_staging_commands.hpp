// The command that stages a pasted image: vision_stage_image, on the command
// thread (a write of at most 8 MiB).
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd::ipc {

void bind_image_staging_commands(CommandRegistry& registry);

}  // namespace mvd::ipc
