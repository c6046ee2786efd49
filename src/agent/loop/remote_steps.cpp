#include "agent/loop/remote_steps.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "agent/tools/tool_results.hpp"
#include "remote/admin/admin_tools.hpp"
#include "remote/admin/remote_inspection.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

namespace {

// Every remote step hands the model the record's JSON, bounded.
ToolCallResult remote_step_result(const workspace::WorkspaceToolResult& record) {
  ToolCallResult result;
  result.status = "ok";
  result.text = workspace::workspace_tool_result_to_json(record);
  if (result.text.empty()) result.text = "{}";
  if (result.text.size() > kBoundedOutputBytes) result.text = bounded_tool_output(result.text);
  result.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(result.text.size(), UINT32_MAX));
  return result;
}

}  // namespace

ToolCallResult inspect_remote_server_step(ToolStepContext& call) {
  return remote_step_result(inspect_remote_server_tool(call.arguments, call.input.workspace, call.input.control.get()));
}

ToolCallResult remote_admin_step(ToolStepContext& call) {
  return remote_step_result(handle_remote_admin_tool(call.input.workspace, call.tool, call.arguments));
}

}  // namespace mvd
