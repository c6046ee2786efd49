// A confirmed docker compose action on the server behind an SSH workspace:
// a fixed plan of "docker compose -f <file> <subcommand>" lines built and
// checked on the desktop, one session, every step in turn under its own
// limit (a failed step does not stop the run, a timed-out one does), the
// outputs judged. No sudo, nothing on standard input; the compose file's
// canonical path must stay under the canonical root.
//
// Also the agent's docker tools: the three read-only ones run through the
// same road, the seven change tools answer with a confirmation request.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/docker_body.hpp"
#include "records/json/value.hpp"
#include "remote/admin/docker_requests.hpp"
#include "remote/admin/docker_results.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

inline constexpr std::chrono::seconds kDeployPlanLimit{300};

// The plan of the action's row, or the refusal's French text.
Result<std::vector<DockerStep>> build_docker_plan(const DockerAction& action, std::string_view root,
                                                  std::string_view compose_path, bool pull, bool build,
                                                  std::uint16_t lines, std::string_view service);

// The whole run; `stop` (may be empty) gives up at the session's next
// wake-up.
Result<DockerActionResult> run_remote_docker_action(std::string_view workspace, const DockerBody& body,
                                                    std::function<bool()> stop = {});

// The body of a read-only docker tool call.
DockerBody docker_body_for_tool(std::string_view tool, const json::Value& arguments);
// A read-only tool's record of a run or of its refusal.
workspace::WorkspaceToolResult docker_read_tool_result(std::string_view tool, const Result<DockerActionResult>& run);

// A change tool: the confirmation request, or the error record.
workspace::WorkspaceToolResult handle_remote_docker_tool(std::string_view workspace, std::string_view tool,
                                                         const json::Value& arguments);
// Named "remote_docker" whatever tool was called.
workspace::WorkspaceToolResult docker_tool_error_result(std::string reason);

}  // namespace mvd
