// Binds the two approval commands: `dependency_approve` (its runs block, so
// it runs on the blocking pool) and `dependency_refuse`.
#pragma once

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"

namespace mvd::ipc {

void bind_dependency_commands(CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::ipc
