/*
 * Turns "ssh:" workspace texts into profile ids and answers questions about them from two sources:
 * the saved profile list, loaded again at each lookup, and two in-memory items that end with the
 * process. The sources are independent, so an id can have a connected flag and no profile, or the
 * reverse. Remote paths are handled as text alone, without asking the server. Of the commands
 * here, ssh_trust is the one that writes the profile list.
 */
#include "remote/ssh/ssh_workspace_state.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "app/message_catalog.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::string_view kPrefix = "ssh:";

// Which profiles the user has connected; never saved.
struct ConnectedMap {
  std::mutex lock;
  // std::less<> lets find take a string_view directly, without building a std::string for each
  // lookup.
  std::map<std::string, bool, std::less<>> entries;
};
// A function-local static is built on first use, and the language makes that first use safe when
// several threads race for it.
ConnectedMap& connected_map() {
  static ConnectedMap map;
  return map;
}

// The workspace text the page last activated; never saved.
struct ActiveWorkspace {
  std::mutex lock;
  std::string text;
};
ActiveWorkspace& active_workspace() {
  static ActiveWorkspace active;
  return active;
}

Error path_error() { return Error(i18n_translate("ssh.path")); }
Error profile_invalid() { return Error(i18n_translate("ssh.profile_invalid")); }

// Keeps empty parts and returns at least one part: "a//b" gives "a", "", "b", and an empty text
// gives one empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('/', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// "/srv/app//" becomes "/srv/app", and "/" becomes empty; callers have to expect that empty
// result.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// Loads the list on each call, so an edit saved in between is seen at once. The first profile with
// the id wins.
std::optional<SshProfile> profile_with_id(std::string_view id) {
  for (SshProfile& profile : load_ssh_profiles(ssh_profiles_path()))
    if (profile.id == id) return std::move(profile);
  return std::nullopt;
}

}  // namespace

bool is_ssh_workspace(std::string_view workspace) { return trim_unicode_space(workspace).starts_with(kPrefix); }

std::optional<std::string> ssh_profile_id(std::string_view workspace) {
  const std::string_view trimmed = trim_unicode_space(workspace);
  // "  ssh:box " gives "box", while "ssh:" alone gives none. What follows the prefix is not
  // trimmed again, so inner spaces stay part of the id.
  if (!trimmed.starts_with(kPrefix) || trimmed.size() == kPrefix.size()) return std::nullopt;
  return std::string(trimmed.substr(kPrefix.size()));
}

// Reports what set_ssh_connected stored last; no connection is opened or tested here.
bool ssh_workspace_connected(std::string_view workspace) {
  const std::optional<std::string> id = ssh_profile_id(workspace);
  return id && ssh_profile_connected(*id);
}

bool ssh_profile_connected(std::string_view id) {
  ConnectedMap& map = connected_map();
  std::lock_guard<std::mutex> hold(map.lock);
  const auto found = map.entries.find(id);
  return found != map.entries.end() && found->second;
}

void set_ssh_connected(std::string_view id, bool connected) {
  ConnectedMap& map = connected_map();
  std::lock_guard<std::mutex> hold(map.lock);
  // A disconnect leaves an entry holding false, which reads the same as no entry; only
  // forget_ssh_connected removes one.
  map.entries.insert_or_assign(std::string(id), connected);
}

void forget_ssh_connected(std::string_view id) {
  ConnectedMap& map = connected_map();
  std::lock_guard<std::mutex> hold(map.lock);
  // Erases through the iterator because std::map::erase takes a string_view key only from C++23
  // on.
  if (const auto found = map.entries.find(id); found != map.entries.end()) map.entries.erase(found);
}

std::string active_ssh_workspace() {
  ActiveWorkspace& active = active_workspace();
  std::lock_guard<std::mutex> hold(active.lock);
  // The copy is made while the lock is held, so a later ssh_activate cannot change the text the
  // caller got.
  return active.text;
}

bool ssh_workspace_docker_available(std::string_view workspace) {
  const std::optional<std::string> id = ssh_profile_id(workspace);
  if (!id) return false;
  const std::optional<SshProfile> profile = profile_with_id(*id);
  return profile && profile->docker_available;
}

Result<std::string> ssh_profile_for_workspace(std::string_view workspace) {
  const std::optional<std::string> id = ssh_profile_id(workspace);
  std::optional<SshProfile> profile = id ? profile_with_id(*id) : std::nullopt;
  if (!profile) return Error(i18n_translate("ssh.disconnected"));
  return std::move(profile->remote_root);
}

// Cleans and checks the root first, then appends the path part by part. Root "/srv/app/" with path
// "src\./main.cpp" gives "/srv/app/src/main.cpp"; an empty path or "." gives the root itself.
Result<std::string> resolve_remote_path(std::string_view root, std::string_view path) {
  // A NUL would end the path early wherever it is later handled as a C string, so either text
  // containing one is refused.
  if (root.find('\0') != std::string_view::npos || path.find('\0') != std::string_view::npos) return path_error();
  const std::string_view clean_root = without_trailing_slashes(trim_unicode_space(root));
  // The root "/" is empty by now. The empty test has to come first, since front() on an empty view
  // is undefined.
  if (clean_root.empty() || clean_root.front() != '/') return path_error();
  const std::vector<std::string_view> root_parts = split_slash(clean_root);
  // Compares whole parts: "/srv/../etc" is refused, "/srv/a..b" is accepted.
  if (std::find(root_parts.begin(), root_parts.end(), "..") != root_parts.end()) return path_error();

  std::string relative(trim_unicode_space(path));
  // Has to run before the tests below: it turns "\etc" into "/etc" and "..\x" into "../x", which
  // they then refuse.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  // The colon test stops drive forms such as "C:/x", and with them any file name that contains a
  // colon.
  if (relative.starts_with('/') || relative.find(':') != std::string::npos) return path_error();
  std::string out(clean_root);
  for (std::string_view part : split_slash(relative)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return path_error();
    out += '/';
    out += part;
  }
  return out;
}

bool remote_path_within_root(std::string_view root, std::string_view path) {
  const std::string_view clean_root = without_trailing_slashes(root);
  const std::string_view clean_path = trim_unicode_space(path);
  if (clean_path == clean_root) return true;
  // The character after the root must be a slash, otherwise "/srv/app2" would count as inside
  // "/srv/app". The size test comes first and keeps that index in range.
  return clean_path.size() > clean_root.size() && clean_path.starts_with(clean_root) &&
         clean_path[clean_root.size()] == '/';
}

bool is_shell_tool_name(std::string_view tool) {
  static constexpr std::string_view kShellTools[] = {"ssh",          "bash",          "shell",
                                                     "run_tests",    "remote_exec",   "ssh_command",
                                                     "remote_shell", "terminal_exec", "run_validation"};
  return std::find(std::begin(kShellTools), std::end(kShellTools), tool) != std::end(kShellTools);
}

workspace::WorkspaceToolResult tool_result_with_reason(std::string_view tool, std::string_view reason) {
  return workspace::failed_tool_result(std::string(tool), std::string(reason));
}

Result<std::string> ssh_activate(const std::string& workspace) {
  // An empty text is accepted and clears the active workspace. Anything else needs the prefix
  // after trimming, but is stored and returned as it came.
  if (!workspace.empty() && !trim_unicode_space(workspace).starts_with(kPrefix)) return profile_invalid();
  ActiveWorkspace& active = active_workspace();
  std::lock_guard<std::mutex> hold(active.lock);
  active.text = workspace;
  return workspace;
}

SshProfileView ssh_disconnect(const std::string& id) {
  // Cleared before the profile is looked up, so the flag is false even when no profile has this
  // id.
  set_ssh_connected(id, false);
  if (const std::optional<SshProfile> profile = profile_with_id(id)) return ssh_profile_view(*profile);
  // An id no profile carries answers its bare view.
  SshProfileView unknown;
  unknown.id = id;
  // 22 is the standard SSH port.
  unknown.port = 22;
  return unknown;
}

// Stores a host fingerprint in one profile and saves the whole list. Each refusal returns before
// anything is changed or written.
Result<SshProfile> ssh_trust(const std::string& id, const std::string& fingerprint, bool replace) {
  const std::optional<std::filesystem::path> path = ssh_profiles_path();
  std::vector<SshProfile> profiles = TRY(load_ssh_profiles_for_change(path));
  auto profile = std::find_if(profiles.begin(), profiles.end(), [&](const SshProfile& p) { return p.id == id; });
  if (profile == profiles.end()) return profile_invalid();
  const std::string_view trimmed = trim_unicode_space(fingerprint);
  if (!trimmed.starts_with("SHA256:")) return Error(i18n_translate("ssh.host_untrusted"));
  // A first fingerprint, or the one already stored, passes without `replace`; a different one
  // needs `replace`, so a changed host key is not taken over silently.
  if (!profile->trusted_fingerprint.empty() && profile->trusted_fingerprint != trimmed && !replace)
    return Error(i18n_translate("ssh.host_changed"));
  // `profile` points into `profiles`, so this assignment changes the list that is saved next. If
  // saving fails, the error is returned and the change goes away with this local list.
  profile->trusted_fingerprint = trimmed;
  TRY(save_ssh_profiles(*path, profiles));
  return *profile;
}

}  // namespace mvd
