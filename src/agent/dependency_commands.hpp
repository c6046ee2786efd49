// Binds the two approval commands: `dependency_approve` (its runs block, so
// it runs on the blocking pool) and `dependency_refuse`.
#pragma once

#include "app/run_time.hpp"
#include "ipc/command_registry.hpp"

namespace mvd::ipc {

void bind_dependency_commands(CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::ipc
