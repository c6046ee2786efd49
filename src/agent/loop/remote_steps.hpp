// The tool loop's steps for the remote server tools of an SSH workspace:
// the read-only inspection, run on the task's own thread with the task's
// control, so that a cancel stops it between two commands; the nine
// administration tools, answered with their preview and nothing run; the
// docker and proxy tools, whose read-only ones run on the task's thread and
// whose change tools answer with a confirmation request.
#pragma once

#include <string_view>

#include "agent/loop/tool_loop.hpp"

namespace mvd {

ToolCallResult inspect_remote_server_step(ToolStepContext& call);
ToolCallResult remote_admin_step(ToolStepContext& call);
ToolCallResult remote_docker_step(ToolStepContext& call);
ToolCallResult remote_proxy_step(ToolStepContext& call);

// Exact, case-sensitive: the seven docker and the four proxy change tools.
bool is_remote_docker_mutation_tool(std::string_view tool);
bool is_remote_proxy_mutation_tool(std::string_view tool);

}  // namespace mvd
