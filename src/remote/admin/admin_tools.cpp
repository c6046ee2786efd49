/*
 * Answers the agent's administration tool calls with either a refusal or a preview that awaits
 * confirmation. handle_remote_admin_tool checks the argument keys and the workspace, maps the tool
 * name to a command id, and has action_from_arguments turn the JSON into the same AdminAction a
 * user's request yields. The shared rules for names, packages and protocols are applied on the
 * way, and the preview comes from build_remote_admin_preview. No path through it runs a command.
 */
#include "remote/admin/admin_tools.hpp"

#include <array>
#include <optional>
#include <string>

#include "app/message_catalog.hpp"
#include "records/unicode_space.hpp"
#include "remote/admin/admin_requests.hpp"
#include "remote/admin/tool_arguments.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

struct AdminToolRow {
  std::string_view tool;
  RemoteCommandId id;
};

// The ids must match the administration rows of the command table; action_from_arguments branches
// on the same numbers.
constexpr std::array<AdminToolRow, 9> kAdminTools{{
    {"remote_refresh_packages", 28},
    {"remote_install_packages", 29},
    {"remote_start_service", 30},
    {"remote_stop_service", 31},
    {"remote_restart_service", 32},
    {"remote_enable_service", 33},
    {"remote_disable_service", 34},
    {"remote_open_port", 35},
    {"remote_close_port", 36},
}};

// One list serves all the tools, so a key that belongs to another tool, such as "port" on a
// service call, is accepted and ignored.
constexpr std::array<std::string_view, 5> kAllowedKeys{"workspace_id", "port", "protocol", "packages",
                                                       "service_name"};

std::optional<RemoteCommandId> admin_tool_id(std::string_view tool) {
  for (const AdminToolRow& row : kAdminTools)
    if (row.tool == tool) return row.id;
  return std::nullopt;
}

workspace::WorkspaceToolResult refusal(std::string reason) { return remote_tool_refusal("remote_admin", std::move(reason)); }

// The action the arguments ask for; the refusal's message key otherwise.
Result<AdminAction> action_from_arguments(RemoteCommandId id, const json::Object& args) {
  auto refused = [](std::string_view key) { return Error(i18n_translate(key)); };
  if (id == 35 || id == 36) {
    const json::Value* port = args.find("port");
    // The tests go from presence to type to range, since each accessor relies on the one before.
    // The string "80", 0 and 70000 are all refused, and the upper bound makes the later cast to 16
    // bits lossless.
    if (!port || !port->is_number() || !port->as_number().is_u64() || port->as_number().u64() < 1 ||
        port->as_number().u64() > 65535)
      return refused("ssh.admin.port_invalid");
    const json::Value* protocol = args.find("protocol");
    const std::optional<AdminProtocol> p =
        protocol && protocol->is_string() ? parse_admin_protocol(protocol->as_string()) : std::nullopt;
    if (!p) return refused("ssh.admin.protocol_invalid");
    return AdminAction{id, AdminPort{id == 35, static_cast<std::uint16_t>(port->as_number().u64()), *p}};
  }
  if (id >= 30 && id <= 34) {
    const json::Value* name = args.find("service_name");
    // A missing or non-string name becomes an empty view, which the name rule refuses, so both
    // cases share one message.
    const std::string_view trimmed = name && name->is_string() ? trim_unicode_space(name->as_string()) : "";
    if (!is_valid_service_name(trimmed)) return refused("ssh.admin.service_invalid");
    return AdminAction{id, AdminService{std::string(trimmed)}};
  }
  if (id == 28) return AdminAction{id, AdminRefresh{}};
  // The ids 28 and 30 to 36 have returned, which leaves the install tool.
  const json::Value* packages = args.find("packages");
  if (!packages || !packages->is_array()) return refused("ssh.admin.package_invalid");
  // Entries that are not strings are skipped: ["git", 5] asks for git alone, and [5] leaves an
  // empty list, which is refused.
  std::vector<std::string> names;
  for (const json::Value& v : packages->as_array())
    if (v.is_string()) names.push_back(v.as_string());
  auto list = validated_package_list(names);
  if (!list) return Error(list.message());
  return AdminAction{id, AdminInstall{std::move(list).value()}};
}

}  // namespace

bool is_remote_admin_tool(std::string_view tool) { return admin_tool_id(tool).has_value(); }

workspace::WorkspaceToolResult handle_remote_admin_tool(std::string_view workspace, std::string_view tool,
                                                        const json::Value& arguments) {
  // Static, because args is a reference and needs an object to bind to when the arguments are not
  // one.
  static const json::Object kNoArguments;
  const json::Object& args = arguments.is_object() ? arguments.as_object() : kNoArguments;
  if (!argument_keys_within(arguments, kAllowedKeys)) return refusal(i18n_translate("ssh.shell_unavailable"));
  const json::Value* named = args.find("workspace_id");
  // The call may name its workspace, but only the current one, compared exactly. A missing or
  // non-string value is passed over.
  if (named && named->is_string() && named->as_string() != workspace) return refusal(i18n_translate("ssh.admin.local"));
  if (!trim_unicode_space(workspace).starts_with("ssh:")) return refusal(i18n_translate("ssh.admin.local"));
  if (!ssh_workspace_connected(workspace)) return refusal(i18n_translate("ssh.disconnected"));
  const std::optional<RemoteCommandId> id = admin_tool_id(tool);
  if (!id) return refusal(i18n_translate("ssh.shell_unavailable"));
  auto action = action_from_arguments(*id, args);
  if (!action) return refusal(action.message());
  auto preview = build_remote_admin_preview(without_ssh_prefixes(workspace), *action);
  if (!preview) return refusal(preview.message());
  // Even a fully valid call ends here, with the preview as JSON and nothing carried out.
  return remote_confirmation_needed(tool, remote_admin_preview_to_json(*preview));
}

}  // namespace mvd
