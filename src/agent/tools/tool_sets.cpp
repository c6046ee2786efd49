/*
 * Decides which tools a mode offers and whether a given call may run. Both answers start from the
 * same base lists, to which web access adds names and from which the workspace filter takes some
 * away. task_tool_set prepares the offer for a task, and tool_call_refusal checks a single call
 * against mode, web access and workspace again, so a name the model was not offered on those
 * grounds is still refused.
 */
#include "agent/tools/tool_sets.hpp"

#include <algorithm>
#include <span>

#include "agent/tools/intent_matchers.hpp"
#include "agent/tools/tool_catalogue.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

// Names in these three lists must also be among the catalogue's first 46, or tool_permission_error
// reports them as unknown.
constexpr std::string_view kAskTools[] = {"list_workspace", "search_files", "find_text",
                                          "read_file",      "read_range",   "inspect_remote_server"};
constexpr std::string_view kPlanTools[] = {
    "list_workspace",  "search_files",         "find_text", "read_file", "read_range",
    "inspect_project", "inspect_remote_server"};
constexpr std::string_view kDebugTools[] = {
    "list_workspace",  "search_files",          "find_text",     "read_file", "read_range",
    "inspect_project", "inspect_remote_server", "run_validation"};
// The catalogue lists its names in offer order: the 46 agent-mode tools,
// then the web pair, then the browser tools.
std::span<const std::string> catalogue_names(std::size_t first, std::size_t count) {
  // subspan does not check its bounds, so the catalogue needs at least 56 names. The offsets used
  // below, 0 to 45, 46 to 47 and 48 to 55, depend on its order: a tool inserted or moved there
  // means changing them here.
  return std::span<const std::string>(defined_tool_names()).subspan(first, count);
}
std::span<const std::string> agent_tools() { return catalogue_names(0, 46); }
std::span<const std::string> web_pair() { return catalogue_names(46, 2); }
std::span<const std::string> browser_tools() { return catalogue_names(48, 8); }

// Withheld and refused when the user forbids changes. A new tool that changes something has to be
// added here too, or it stays available in such tasks.
constexpr std::string_view kMutatingTools[] = {"propose_patch",
                                               "preview_start",
                                               "terminal_request",
                                               "dependency_add",
                                               "dependency_remove",
                                               "remote_docker_pull",
                                               "remote_docker_build",
                                               "remote_docker_up",
                                               "remote_docker_stop",
                                               "remote_docker_down",
                                               "remote_docker_restart",
                                               "remote_deploy_compose",
                                               "remote_proxy_create",
                                               "remote_proxy_remove",
                                               "remote_proxy_prepare_nginx_integration",
                                               "remote_caddy_enable_mvd_import"};
// Closed in every mode and tested before anything else, so web access and mode do not alter the
// answer.
constexpr std::string_view kClosedFirst[] = {"shell",       "http_post",   "write_file",
                                             "upload_file", "apply_patch", "web_access_set"};
// Tested before the catalogue lookup, so these names are reported as closed rather than unknown.
constexpr std::string_view kClosedLater[] = {"run_tests", "run_readonly_command", "dispatch_readonly_tool"};

// A template because the names come as arrays of string_view, spans of string and vectors.
template <class List>
bool in(const List& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The mode's base list; none for a mode that offers no tool.
std::optional<std::vector<std::string>> base_list(std::uint8_t mode) {
  auto list = [](const auto& names) { return std::vector<std::string>(std::begin(names), std::end(names)); };
  // The mode is a raw byte, and values outside the four cases fall to the default.
  switch (static_cast<AgentMode>(mode)) {
    case AgentMode::ask:
      return list(kAskTools);
    case AgentMode::plan:
      return list(kPlanTools);
    case AgentMode::debug:
      return list(kDebugTools);
    case AgentMode::agent:
      return list(agent_tools());
    default:
      return std::nullopt;
  }
}

}  // namespace

std::vector<std::string> tools_for_mode(std::uint8_t mode, bool web_access, std::string_view workspace) {
  std::optional<std::vector<std::string>> base = base_list(mode);
  if (!base) return {};
  std::vector<std::string> names = std::move(*base);
  // The web pair goes to each mode that has a base list, the browser tools to agent mode alone.
  if (web_access) {
    names.insert(names.end(), web_pair().begin(), web_pair().end());
    if (static_cast<AgentMode>(mode) == AgentMode::agent)
      names.insert(names.end(), browser_tools().begin(), browser_tools().end());
  }
  // Passed as a callback, so the filter can ask about Docker for the workspace it is given.
  auto docker = [](std::string_view ws) { return ssh_workspace_docker_available(ws); };
  return filter_tools_for_workspace(names, workspace, docker);
}

bool is_mutating_tool(std::string_view name) { return in(kMutatingTools, name); }

// None means permitted. The order of the tests decides which reason is reported when several
// apply.
std::optional<std::string_view> tool_permission_error(std::uint8_t mode, std::string_view name, bool web_access) {
  if (in(kClosedFirst, name)) return kToolIsClosed;
  const std::optional<std::vector<std::string>> base = base_list(mode);
  if (in(web_pair(), name) || is_browser_tool(name)) {
    // Web access comes before the mode: with it off, a browser tool in ask mode is answered with
    // kInternetIsDisabled, and with it on, with kToolNotPermitted.
    if (!web_access) return kInternetIsDisabled;
    if (!base) return kToolNotPermitted;
    if (is_browser_tool(name) && static_cast<AgentMode>(mode) != AgentMode::agent) return kToolNotPermitted;
    return std::nullopt;
  }
  if (in(kClosedLater, name)) return kToolIsClosed;
  // Known here means one of the 46 agent tools, so a misspelt name is told apart from a real tool
  // that this mode lacks.
  if (!in(agent_tools(), name)) return kUnknownTool;
  if (base && in(*base, name)) return std::nullopt;
  return kToolNotPermitted;
}

std::optional<std::string_view> tool_call_refusal(bool forbid_changes, std::uint8_t mode, bool web_access,
                                                  std::string_view workspace, std::string_view name) {
  // Comes first so that a read-only task gets its own refusal, even for a tool the mode would not
  // permit either.
  if (forbid_changes && is_mutating_tool(name)) return kReadOnlyTaskRefusal;
  if (auto refusal = tool_permission_error(mode, name, web_access)) return refusal;
  // Catches what the permission check cannot see, namely tools removed by the workspace filter.
  const std::vector<std::string> offered = tools_for_mode(mode, web_access, workspace);
  if (std::find(offered.begin(), offered.end(), name) == offered.end()) return kToolIsClosed;
  return std::nullopt;
}

TaskToolSet task_tool_set(std::uint8_t mode, bool web_access, std::string_view workspace, std::string_view user_input) {
  TaskToolSet set;
  set.forbid_changes = forbids_file_changes(user_input);
  set.names = tools_for_mode(mode, web_access, workspace);
  // For these requests the model is offered no tool at all. Weather questions are included just
  // while web access is off.
  if (is_do_what_is_needed(user_input) || (!web_access && is_weather_question(user_input))) set.names.clear();
  if (set.forbid_changes) std::erase_if(set.names, [](const std::string& n) { return is_mutating_tool(n); });
  // Built last, so that the definitions match the names left after both reductions.
  set.definitions = tool_definitions(set.names);
  return set;
}

}  // namespace mvd
