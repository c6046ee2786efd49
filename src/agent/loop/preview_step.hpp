// The tool loop's step for preview_start: the task workspace's demo server,
// answered as its status record (compact JSON), or "rejected" with the
// server's own text.
#pragma once

#include "agent/loop/tool_loop.hpp"

namespace mvd {

ToolCallResult preview_tool_step(ToolStepContext& call);

}  // namespace mvd
