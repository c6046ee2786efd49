/*
 * Turns a remote tool call of the task into a result the loop can trace and send to the model.
 * Each step takes the workspace and the arguments from the call, runs the matching remote function
 * and passes the record through remote_step_result, which writes the JSON and bounds it. The
 * docker and proxy steps first look the tool up in a table of change tools: a hit goes to the
 * handler for changes, a miss becomes a typed body that is run at once and wrapped as a read
 * result. The steps here leave the loop's state alone.
 */
#include "agent/loop/remote_steps.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "agent/tools/tool_results.hpp"
#include "remote/admin/admin_tools.hpp"
#include "remote/admin/docker_runner.hpp"
#include "remote/admin/proxy_checks.hpp"
#include "remote/admin/remote_inspection.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

namespace {

// Every remote step hands the model the record's JSON, bounded.
ToolCallResult remote_step_result(const workspace::WorkspaceToolResult& record) {
  ToolCallResult result;
  // The status is "ok" whatever the record holds, so the model learns of the remote outcome from
  // the JSON alone.
  result.status = "ok";
  result.text = workspace::workspace_tool_result_to_json(record);
  if (result.text.empty()) result.text = "{}";
  if (result.text.size() > kBoundedOutputBytes) result.text = bounded_tool_output(result.text);
  // Counted after the bounding, so bytes is the size of the text handed over, not of the full
  // record.
  result.bytes = static_cast<std::uint32_t>(std::min<std::size_t>(result.text.size(), UINT32_MAX));
  return result;
}

// A docker tool missing from this table is taken by remote_docker_step as a read and run at once,
// so a new tool that changes the server has to be listed here.
constexpr std::array<std::string_view, 7> kDockerChangeTools{"remote_docker_up",      "remote_docker_pull",
                                                             "remote_docker_build",   "remote_docker_stop",
                                                             "remote_docker_down",    "remote_docker_restart",
                                                             "remote_deploy_compose"};
constexpr std::array<std::string_view, 4> kProxyChangeTools{"remote_proxy_create", "remote_proxy_remove",
                                                            "remote_proxy_prepare_nginx_integration",
                                                            "remote_caddy_enable_mvd_import"};

}  // namespace

bool is_remote_docker_mutation_tool(std::string_view tool) {
  return std::find(kDockerChangeTools.begin(), kDockerChangeTools.end(), tool) != kDockerChangeTools.end();
}
bool is_remote_proxy_mutation_tool(std::string_view tool) {
  return std::find(kProxyChangeTools.begin(), kProxyChangeTools.end(), tool) != kProxyChangeTools.end();
}

ToolCallResult inspect_remote_server_step(ToolStepContext& call) {
  return remote_step_result(inspect_remote_server_tool(call.arguments, call.input.workspace, call.input.control.get()));
}

ToolCallResult remote_admin_step(ToolStepContext& call) {
  return remote_step_result(handle_remote_admin_tool(call.input.workspace, call.tool, call.arguments));
}

ToolCallResult remote_docker_step(ToolStepContext& call) {
  if (is_remote_docker_mutation_tool(call.tool))
    return remote_step_result(handle_remote_docker_tool(call.input.workspace, call.tool, call.arguments));
  const DockerBody body = docker_body_for_tool(call.tool, call.arguments);
  return remote_step_result(docker_read_tool_result(call.tool, run_remote_docker_action(call.input.workspace, body)));
}

ToolCallResult remote_proxy_step(ToolStepContext& call) {
  if (is_remote_proxy_mutation_tool(call.tool))
    return remote_step_result(handle_remote_proxy_tool(call.input.workspace, call.tool, call.arguments));
  const ProxyBody body = proxy_body_for_tool(call.tool, call.arguments);
  return remote_step_result(proxy_read_tool_result(call.tool, remote_proxy_apply(call.input.workspace, body)));
}

}  // namespace mvd
