// The tool loop's step for the three terminal tools, on the task's own
// workspace: the list, the agent's read of a terminal, and the proposal of
// a command. The agent never runs anything here: a queued proposal ends the
// task until the user allows or refuses it in the Terminal panel.
#pragma once

#include "agent/loop/tool_loop.hpp"

namespace mvd {

ToolCallResult terminal_tool_step(ToolStepContext& call);

}  // namespace mvd
