#include "remote/admin/remote_inspection.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "app/message_catalog.hpp"
#include "app/task_control.hpp"
#include "records/unicode_space.hpp"
#include "remote/admin/component_parsing.hpp"
#include "remote/admin/profile_session.hpp"
#include "remote/ssh/remote_command.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

using Clock = std::chrono::steady_clock;

Error translated(std::string_view key) { return fail(i18n_translate(key)); }

// The list must be 1 to 32 lines, each one of the inspection lines as the
// table writes it: nothing else may go out on this read-only road.
bool inspection_lines_allowed(const std::vector<std::string>& lines) {
  if (lines.empty() || lines.size() > 32) return false;
  const std::vector<std::string> allowed = remote_inspection_command_texts(inspection_command_ids());
  return std::all_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return std::find(allowed.begin(), allowed.end(), line) != allowed.end();
  });
}

}  // namespace

InspectionOutputs collect_inspection_outputs(const std::vector<std::string>& lines, const InspectionCommandRunner& run,
                                             const InspectionClock& now, const std::function<bool()>& cancelled) {
  InspectionOutputs outputs;
  const Clock::time_point start = now();
  for (const std::string& line : lines) {
    if (outputs.size() == kInspectionCommandCount) break;
    if (cancelled && cancelled()) break;
    if (std::chrono::duration_cast<std::chrono::seconds>(now() - start) >= kInspectionBudget) break;
    RemoteCommandRun ran = run(line, now() + kInspectionCommandLimit);
    InspectionOutput entry;
    entry.command_id = static_cast<RemoteCommandId>(outputs.size());
    if (ran.abandoned) entry.timed_out = true;
    else entry.output = std::move(ran.output);
    outputs.push_back(std::move(entry));
    if (outputs.back().timed_out) break;
    if (cancelled && cancelled()) break;
  }
  return outputs;
}

Result<RemoteInspection> run_remote_inspection(std::string_view workspace, const TaskControl* control) {
  const std::string_view trimmed = trim_unicode_space(workspace);
  if (!trimmed.starts_with("ssh:")) return translated("ssh.admin.local");
  if (!ssh_workspace_connected(workspace)) return translated("ssh.disconnected");
  const std::vector<std::string> lines = remote_inspection_command_texts(inspection_command_ids());
  if (!inspection_lines_allowed(lines)) return translated("ssh.shell_unavailable");
  const std::string id(trimmed.substr(4));
  if (id.empty() || !ssh_workspace_connected(workspace)) return translated("ssh.disconnected");

  auto opened = open_profile_session(id);
  if (!opened) return std::move(opened).error();
  SshSession& session = opened.value();

  std::function<bool()> cancelled;
  if (control) cancelled = [control] { return control->cancelled(); };
  InspectionOutputs outputs = collect_inspection_outputs(
      lines,
      [&session](const std::string& line, Clock::time_point deadline) {
        return run_ssh_command(session, line, "", deadline);
      },
      [] { return Clock::now(); }, cancelled);
  disconnect_ssh_session(session);

  RemoteInspection report = parse_remote_inspection(outputs);
  report.partial = outputs.size() < kInspectionCommandCount;
  report.cancelled = control && control->cancelled();
  return report;
}

workspace::WorkspaceToolResult inspect_remote_server_tool(const json::Value& arguments,
                                                          std::string_view task_workspace,
                                                          const TaskControl* control) {
  constexpr std::string_view kTool = "inspect_remote_server";
  auto refused = [&](std::string reason) {
    workspace::WorkspaceToolResult r;
    r.tool = std::string(kTool);
    r.reason = std::move(reason);
    return r;
  };
  if (arguments.is_object()) {
    for (const auto& member : arguments.as_object())
      if (member.key != "workspace_id") return refused(i18n_translate("ssh.shell_unavailable"));
    const json::Value* named = arguments.as_object().find("workspace_id");
    if (named && named->is_string() && named->as_string() != task_workspace)
      return refused(i18n_translate("ssh.admin.local"));
  }
  auto report = run_remote_inspection(task_workspace, control);
  if (!report) return refused(report.message());
  workspace::WorkspaceToolResult r;
  r.tool = std::string(kTool);
  r.ok = !report->cancelled;
  r.executed = true;
  if (report->cancelled) r.reason = i18n_translate("ssh.admin.cancelled");
  r.text = remote_inspection_to_json(*report);
  r.truncated = report->partial;
  return r;
}

}  // namespace mvd
