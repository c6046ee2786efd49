// "ssh:" workspace ids, the two items of process-wide SSH state (the
// connected map: which profiles the user has connected; the active SSH
// workspace: what the page last activated), remote path rules, the helpers
// the agent's tool loop answers refused calls with, and the commands
// ssh_activate, ssh_disconnect and ssh_trust. Each item of state has its
// own lock, held for one operation, never across I/O, never both at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

// True when the trimmed id begins with "ssh:" (case-sensitive; "ssh:" alone
// counts).
bool is_ssh_workspace(std::string_view workspace);
// The rest of the trimmed id after "ssh:"; none when there is no rest.
std::optional<std::string> ssh_profile_id(std::string_view workspace);

// The connected map's value for the workspace's profile; false without one.
bool ssh_workspace_connected(std::string_view workspace);
void set_ssh_connected(std::string_view id, bool connected);
// The map's value for a profile id as given; false without an entry.
bool ssh_profile_connected(std::string_view id);
// Drops the id's entry (a deleted profile).
void forget_ssh_connected(std::string_view id);

// The active SSH workspace as last accepted, untrimmed.
std::string active_ssh_workspace();

// The docker flag of the workspace's profile; false when the profiles
// cannot be read or none has the id.
bool ssh_workspace_docker_available(std::string_view workspace);
// The remote root of the workspace's profile, else "ssh.disconnected".
Result<std::string> ssh_profile_for_workspace(std::string_view workspace);

// The absolute remote path of `path` under `root`, else "ssh.path": no
// absolute path, no ":" and no ".." in the path; a root of "/" refuses all.
Result<std::string> resolve_remote_path(std::string_view root, std::string_view path);
// True when the path is the root or below it.
bool remote_path_within_root(std::string_view root, std::string_view path);

// ssh, bash, shell, run_tests, remote_exec, ssh_command, remote_shell,
// terminal_exec, run_validation (case-sensitive).
bool is_shell_tool_name(std::string_view tool);
// A refused tool call's record: the name and the reason, nothing run.
workspace::WorkspaceToolResult tool_result_with_reason(std::string_view tool, std::string_view reason);

// The commands' bodies.
Result<std::string> ssh_activate(const std::string& workspace);
SshProfileView ssh_disconnect(const std::string& id);
Result<SshProfile> ssh_trust(const std::string& id, const std::string& fingerprint, bool replace);

}  // namespace mvd
