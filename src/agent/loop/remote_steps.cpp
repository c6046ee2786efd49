#include "agent/loop/remote_steps.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "agent/tools/tool_results.hpp"
#include "remote/admin/remote_inspection.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

ToolCallResult inspect_remote_server_step(ToolStepContext& call) {
  const workspace::WorkspaceToolResult record =
      inspect_remote_server_tool(call.arguments, call.input.workspace, call.input.control.get());
  ToolCallResult result;
  result.status = "ok";
  result.text = workspace::workspace_tool_result_to_json(record);
  if (result.text.empty()) result.text = "{}";
  if (result.text.size() > kBoundedOutputBytes) result.text = bounded_tool_output(result.text);
  result.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(result.text.size(), UINT32_MAX));
  return result;
}

}  // namespace mvd
