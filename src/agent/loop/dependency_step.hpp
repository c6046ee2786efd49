// The tool loop's step for the five dependency tools: one call of
// run_dependency_tool with the running task's ids, workspace and control;
// an outcome that ends the task stops it with its reason, and a change
// carried out joins the task's applied change sets.
#pragma once

#include "agent/loop/tool_loop.hpp"

namespace mvd {

ToolCallResult dependency_tool_step(ToolStepContext& call);

}  // namespace mvd
