/*
 * Runs one read tool call of the agent loop and turns whatever comes back into a ToolCallResult.
 * run_read_step applies the request guard to file reads, then branches: an SSH workspace goes
 * through ssh_read_record, a local file read through run_read_file_tool, and other local tools
 * through run_workspace_read_tool. The records of the SSH and non-file branches meet in
 * read_record_result, which serialises and bounds them. Only file reads write the caller's pending
 * excerpt, and once that text sits in the traces it feeds the guard of later reads.
 */
#include "agent/tools/loop_read_steps.hpp"

#include <algorithm>

#include "agent/changes/read_proof.hpp"
#include "agent/tools/intent_matchers.hpp"
#include "agent/tools/tool_catalogue.hpp"
#include "agent/tools/tool_results.hpp"
#include "app/message_catalog.hpp"
#include "remote/ssh/remote_reads.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

using workspace::WorkspaceToolResult;

bool is_file_read(std::string_view tool) { return tool == "read_file" || tool == "read_range"; }

std::string path_argument(const json::Value& arguments) {
  const std::string* path = arguments.get_string("path");
  return path == nullptr ? std::string() : *path;
}

// The record of a read on an "ssh:" workspace: refusals first, then one
// session of its own on the task's thread, stopped by the task's cancel. A
// failure of the profile, its secret or the connection marks the profile
// disconnected; a missing file, a path refused or a special file is the
// read's own answer and leaves the mark, as do local-only mode and a cancel.
WorkspaceToolResult ssh_read_record(const NativeLoopInput& input, std::string_view tool, const json::Value& arguments) {
  // Tested before the connection state, so a shell name gets this answer on a disconnected
  // workspace too.
  if (is_shell_tool_name(tool)) return tool_result_with_reason(tool, i18n_translate("ssh.shell_unavailable"));
  const std::optional<std::string> id = ssh_profile_id(input.workspace);
  if (!id || !ssh_workspace_connected(input.workspace)) return tool_result_with_reason(tool, i18n_translate("ssh.disconnected"));
  std::optional<SshProfile> profile;
  for (SshProfile& p : load_ssh_profiles(ssh_profiles_path()))
    if (p.id == *id) {
      profile = std::move(p);
      break;
    }
  // The workspace can carry an id that no loaded profile has. That counts as a profile failure, so
  // the connected mark is cleared before answering.
  if (!profile) {
    set_ssh_connected(*id, false);
    return tool_result_with_reason(tool, i18n_translate("ssh.disconnected"));
  }
  // The wrapper is handed the id because a secret failure has to clear the connected mark; the
  // early return below does not clear it itself.
  Result<platform::SecretText> secret = ssh_auth_error_disconnect(profile_secret_for_connection(*profile), *id);
  if (!secret) return tool_result_with_reason(tool, secret.message());
  SshConnectOptions options;
  // The control pointer is copied into the callback, so the callback does not refer back to
  // `input`. With a null control it never asks for a stop.
  options.stop = [control = input.control] { return control && control->cancelled(); };
  Result<WorkspaceToolResult> read = run_remote_workspace_read(*profile, *secret, tool, arguments, options);
  if (read) return std::move(read).value();
  if (remote_read_failure_is_connection(read.message())) set_ssh_connected(*id, false);
  return tool_result_with_reason(tool, read.message());
}

}  // namespace

std::vector<std::string> read_trace_outputs(const std::vector<ToolTrace>& traces) {
  std::vector<std::string> out;
  for (const ToolTrace& t : traces)
    if (is_file_read(t.tool) && t.status == "ok") out.push_back(t.excerpt);
  return out;
}

bool read_not_requested(std::string_view user_input, std::string_view path, const std::vector<ToolTrace>& traces) {
  // The path goes in as the model wrote it, neither slash-normalised nor resolved against the
  // workspace.
  return read_waived_for_file(user_input, path, read_trace_outputs(traces), asks_for_change_or_procedure(user_input));
}

std::optional<ToolCallResult> read_request_refusal(std::string_view user_input, const json::Value& arguments,
                                                   const std::vector<ToolTrace>& traces) {
  if (!read_not_requested(user_input, path_argument(arguments), traces)) return std::nullopt;
  // The last field is the trace's byte count: 0, since nothing was read.
  return ToolCallResult{"rejected", std::string(kFileNotRequestedText), std::string(kFileNotRequestedNote), 0};
}

ToolCallResult read_record_result(std::string_view workspace, std::string_view tool, const json::Value& arguments,
                                  const WorkspaceToolResult& record, std::string& pending_excerpt) {
  ToolCallResult result;
  result.status = "ok";
  result.text = workspace::workspace_tool_result_to_json(record);
  // The model is handed JSON, so an empty serialisation is replaced by an empty object.
  if (result.text.empty()) result.text = "{}";
  if (result.text.size() > kBoundedOutputBytes) result.text = bounded_tool_output(result.text);

  if (is_file_read(tool)) {
    result.note = read_digest_label(record.ok, record.text, resolve_tool_path_argument(workspace, arguments));
    // A failed record keeps the bare digest label; a coverage part is added only when text was
    // really read.
    if (record.ok) result.note += record.truncated ? ";coverage=excerpt" : ";coverage=full";
    // Taken from the bounded text, so the excerpt follows what the model is shown and not the
    // whole record. The record's own text serves when no shown text can be extracted.
    pending_excerpt = tool_output_shown_text(result.text).value_or(record.text);
  } else if (record.truncated) {
    result.note = "truncated=true";
  }
  return result;
}

std::optional<ToolCallResult> ssh_shell_refusal(const NativeLoopInput& input, std::string_view tool,
                                                const json::Value& arguments, std::string& pending_excerpt) {
  if (!is_ssh_workspace(input.workspace) || !is_shell_tool_name(tool)) return std::nullopt;
  // Sent through read_record_result so that the refusal has the same JSON shape as any other
  // record.
  return read_record_result(input.workspace, tool, arguments,
                            tool_result_with_reason(tool, i18n_translate("ssh.shell_unavailable")), pending_excerpt);
}

ToolCallResult run_read_step(const NativeLoopInput& input, std::string_view tool, const json::Value& arguments,
                             ReadStepView task) {
  if (is_file_read(tool)) {
    // The guard runs before the workspace split, so it covers SSH and local reads alike, and a
    // refused path opens neither a session nor a file.
    if (auto refusal = read_request_refusal(input.user_input, arguments, task.traces)) return std::move(*refusal);
  }
  if (is_ssh_workspace(input.workspace))
    return read_record_result(input.workspace, tool, arguments, ssh_read_record(input, tool, arguments), task.pending_excerpt);

  if (is_file_read(tool)) {
    // The local file reader is given a budget worked out from the window, the tool tokens and the
    // messages so far. The other branches are cut at kBoundedOutputBytes instead.
    const std::uint32_t budget = tool_output_char_budget(task.window, task.tool_tokens, task.messages);
    ReadToolOutcome read = run_read_file_tool(input.workspace, tool, arguments, budget);
    task.pending_excerpt = std::move(read.shown_text);
    return ToolCallResult{std::move(read.status), std::move(read.output), std::move(read.note), read.shown_bytes};
  }
  return read_record_result(input.workspace, tool, arguments, run_workspace_read_tool(input.workspace, tool, arguments),
                            task.pending_excerpt);
}

}  // namespace mvd
