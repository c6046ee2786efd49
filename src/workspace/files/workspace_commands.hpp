// mvd_workspace_files (src/workspace/files/): a workspace folder's files:
// root, paths, reading, listing, search and saving. Calls mvd_ipc, records and
// mvd_platform.
//
// The page's workspace commands: overview, listing, searches, reads,
// project inspection, the closed test runner and the save of an edited
// file. Each takes the workspace folder under `path`, as received; all but
// run_tests run their file work as one job of the blocking pool.
#pragma once

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd::workspace {

// Test execution is closed: starts nothing, answers the fixed refusal.
WorkspaceToolResult run_workspace_tests();

}  // namespace mvd::workspace

namespace mvd::ipc {

void bind_workspace_commands(CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::ipc
