// The page's workspace commands: overview, listing, searches, reads,
// project inspection, the closed test runner and the save of an edited
// file. Each takes the workspace folder under `path`, as received; all but
// run_tests run their file work as one job of the blocking pool.
#pragma once

#include "app/run_time.hpp"
#include "ipc/command_registry.hpp"
#include "workspace/workspace_records.hpp"

namespace mvd::workspace {

// Test execution is closed: starts nothing, answers the fixed refusal.
WorkspaceToolResult run_workspace_tests();

}  // namespace mvd::workspace

namespace mvd::ipc {

void bind_workspace_commands(CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::ipc
