// The tool loop's steps for the remote server tools of an SSH workspace:
// the read-only inspection, run on the task's own thread with the task's
// control, so that a cancel stops it between two commands; and the nine
// administration tools, answered with their preview and nothing run.
#pragma once

#include "agent/loop/tool_loop.hpp"

namespace mvd {

ToolCallResult inspect_remote_server_step(ToolStepContext& call);
ToolCallResult remote_admin_step(ToolStepContext& call);

}  // namespace mvd
