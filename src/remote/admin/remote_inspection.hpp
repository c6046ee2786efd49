// The read-only inspection of the server behind an SSH workspace: one new
// session, the 28 inspection commands one after the other (8 s each, none
// started after 30 s), the session closed, the outputs parsed into the
// report. Shared by the IPC command inspect_remote_server and the agent's
// tool of the same name. The only lasting effect is clearing a profile's
// connected mark when its file entry, secret or connection fails.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "remote/admin/inspection_parsing.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

class TaskControl;

inline constexpr std::chrono::seconds kInspectionCommandLimit{8};
inline constexpr std::chrono::seconds kInspectionBudget{30};

// The command loop, apart from the session so that its timing rules can be
// driven by a clock of the caller's: `run` runs one line under a deadline
// (abandoned: the deadline passed); `cancelled` (may be empty) is read
// before each command and after each kept entry.
using InspectionCommandRunner =
    std::function<RemoteCommandRun(const std::string& line, std::chrono::steady_clock::time_point deadline)>;
using InspectionClock = std::function<std::chrono::steady_clock::time_point()>;
InspectionOutputs collect_inspection_outputs(const std::vector<std::string>& lines, const InspectionCommandRunner& run,
                                             const InspectionClock& now, const std::function<bool()>& cancelled);

// The whole run on the workspace id. `control` is the agent task's (its
// cancel flag read, never counted as a step); none for the IPC command.
Result<RemoteInspection> run_remote_inspection(std::string_view workspace, const TaskControl* control);

// The agent tool: its argument check, then the run on the task's workspace.
workspace::WorkspaceToolResult inspect_remote_server_tool(const json::Value& arguments,
                                                          std::string_view task_workspace,
                                                          const TaskControl* control);

}  // namespace mvd
