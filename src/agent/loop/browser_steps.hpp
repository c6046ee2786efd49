// The tool loop's steps for the embedded browser tools, and the loop's own
// re-read of the page after a click or text entry nobody read back.
#pragma once

#include <string>
#include <vector>

#include "agent/loop/tool_loop.hpp"

namespace mvd {

ToolCallResult browser_tool_step(ToolStepContext& call);

// The loop's pseudo call of browser_read_page on the tab of the last action;
// its trace is appended and its activity recorded unless the task was cancelled.
struct LoopPageRead {
  enum class Kind : std::uint8_t { Text, NoText, Cancelled };
  Kind kind = Kind::NoText;
  std::string text;
};
LoopPageRead loop_page_reread(const NativeLoopInput& input, std::vector<ToolTrace>& traces);

}  // namespace mvd
