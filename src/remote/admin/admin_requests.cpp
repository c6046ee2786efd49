/*
 * Turns an administration request into a checked AdminAction, and that action into the preview
 * shown for confirmation. remote_admin_preview runs both halves: parse_admin_action looks up the
 * command id by name, lets the id decide which fields of the body count, and validates those;
 * build_remote_admin_preview then words the result. The name and package rules are plain
 * functions, so other callers can apply the same ones to actions or command lines they put
 * together themselves. Failures travel back as translated messages inside a Result, and the
 * functions keep no state of their own.
 */
#include "remote/admin/admin_requests.hpp"

#include <algorithm>

#include "app/message_catalog.hpp"
#include "records/unicode_space.hpp"
#include "remote/ssh/ssh_secrets.hpp"

namespace mvd {
namespace {

// The ids must stay contiguous: admin_id_of walks from the first to the last, and the service test
// is a range check from 30 to 34.
constexpr RemoteCommandId kRefreshId = 28;
constexpr RemoteCommandId kInstallId = 29;
constexpr RemoteCommandId kFirstServiceId = 30;
constexpr RemoteCommandId kLastServiceId = 34;
constexpr RemoteCommandId kOpenPortId = 35;
constexpr RemoteCommandId kClosePortId = 36;

Error refused(std::string_view key) { return Error(i18n_translate(key)); }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Only the names of rows 28 to 36 are compared, so the name of a read-only command gives nullopt
// and cannot become an action.
std::optional<RemoteCommandId> admin_id_of(std::string_view name) {
  for (RemoteCommandId id = kRefreshId; id <= kClosePortId; ++id)
    if (remote_command_name(id) == name) return id;
  return std::nullopt;
}

std::string_view protocol_text(AdminProtocol p) { return p == AdminProtocol::tcp ? "tcp" : "udp"; }

}  // namespace

std::string_view admin_risk(RemoteCommandId id) {
  if (id == kRefreshId || id == kInstallId) return "package_change";
  if (id >= kFirstServiceId && id <= kLastServiceId) return "service_change";
  if (id == kOpenPortId || id == kClosePortId) return "firewall_change";
  return "read_only";
}

bool is_valid_service_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // The first character must be a letter or digit, so a name can never start with "-" and be read
  // as an option.
  if (!ascii_letter(name.front()) && !ascii_digit(name.front())) return false;
  for (char c : name)
    if (!ascii_letter(c) && !ascii_digit(c) && c != '-' && c != '.' && c != '_' && c != '@') return false;
  return name.find("..") == std::string_view::npos;
}

// Narrower than the service rule: lower case only, at least two characters, and "+" in place of
// "_" and "@". "g++" passes; "Vim" and "x" fail.
bool is_valid_package_name(std::string_view name) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c); };
  if (name.size() < 2 || name.size() > 64) return false;
  if (!lower_or_digit(name.front())) return false;
  for (char c : name)
    if (!lower_or_digit(c) && c != '+' && c != '-' && c != '.') return false;
  return name.find("..") == std::string_view::npos;
}

Result<std::vector<std::string>> validated_package_list(const std::vector<std::string>& names) {
  if (names.empty()) return refused("ssh.admin.package_invalid");
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    const std::string_view name = trim_unicode_space(raw);
    if (!is_valid_package_name(name)) return refused("ssh.admin.package_invalid");
    // A linear search keeps first-seen order. The view points into the caller's string, so
    // emplace_back makes the copy that outlives it.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  // The limit counts distinct names: 33 entries of which two are equal leave 32 and pass.
  if (out.size() > kAdminPackageLimit) return refused("ssh.admin.package_limit");
  return out;
}

// The match is exact, without trimming or case folding: "TCP" gives nullopt.
std::optional<AdminProtocol> parse_admin_protocol(std::string_view text) {
  if (text == "tcp") return AdminProtocol::tcp;
  if (text == "udp") return AdminProtocol::udp;
  return std::nullopt;
}

// The id picks the variant alternative, and only the fields for that kind are read; a service
// request with a packages list is accepted and the list ignored. The confirmed flag is not looked
// at here, since a preview is built before the user confirms.
Result<AdminAction> parse_admin_action(const ApplyBody& body) {
  const std::optional<RemoteCommandId> id = admin_id_of(body.action);
  if (!id) return refused("ssh.shell_unavailable");
  if (*id == kOpenPortId || *id == kClosePortId) {
    if (body.port == 0) return refused("ssh.admin.port_invalid");
    const std::optional<AdminProtocol> protocol = parse_admin_protocol(body.protocol);
    if (!protocol) return refused("ssh.admin.protocol_invalid");
    return AdminAction{*id, AdminPort{*id == kOpenPortId, body.port, *protocol}};
  }
  if (*id >= kFirstServiceId && *id <= kLastServiceId) {
    const std::string_view name = trim_unicode_space(body.service_name);
    if (!is_valid_service_name(name)) return refused("ssh.admin.service_invalid");
    return AdminAction{*id, AdminService{std::string(name)}};
  }
  if (*id == kRefreshId) return AdminAction{*id, AdminRefresh{}};
  // Ports, services and the refresh have returned by now, so the id can only be the install one.
  auto packages = validated_package_list(body.packages);
  if (!packages) return Error(packages.message());
  return AdminAction{*id, AdminInstall{std::move(packages).value()}};
}

// The wording follows the variant alternative, while risk and action_id follow the id, so the two
// must agree. The data is validated again because an AdminAction can be filled in without
// parse_admin_action. The sudo and provider_firewall fields keep their defaults.
Result<AdminPreview> build_remote_admin_preview(std::string_view server, const AdminAction& action) {
  AdminPreview p;
  p.title = i18n_translate("ssh.admin.confirm_title");
  p.server = std::string(server);
  p.risk = std::string(admin_risk(action.id));
  p.action_id = std::string(remote_command_name(action.id));
  if (std::holds_alternative<AdminRefresh>(action.data)) {
    p.action = i18n_translate("ssh.admin.refresh_index");
    p.impact = i18n_translate("ssh.admin.impact.refresh");
  } else if (const auto* install = std::get_if<AdminInstall>(&action.data)) {
    auto packages = validated_package_list(install->packages);
    if (!packages) return Error(packages.message());
    p.action = i18n_translate("ssh.admin.install_count") + " " + std::to_string(packages->size());
    p.impact = i18n_translate("ssh.admin.impact.package");
    // The copy into items has to come before the next line moves the list away.
    p.items = *packages;
    p.arguments = std::move(packages).value();
  } else if (const auto* service = std::get_if<AdminService>(&action.data)) {
    if (!is_valid_service_name(service->name)) return refused("ssh.admin.service_invalid");
    p.action = p.action_id;
    p.impact = i18n_translate("ssh.admin.impact.service");
    p.items = {service->name};
    p.arguments = {service->name};
  } else {
    const auto& port = std::get<AdminPort>(action.data);
    if (port.port == 0) return refused("ssh.admin.port_invalid");
    const std::string proto(protocol_text(port.protocol));
    std::string upper = proto;
    // Plain subtraction is enough because protocol_text yields just "tcp" or "udp", all lower-case
    // letters.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(c - 'a' + 'A'); });
    p.action = i18n_translate(port.open ? "ssh.admin.open_port" : "ssh.admin.close_port") + " " + upper + " " +
               std::to_string(port.port);
    p.impact = i18n_translate("ssh.admin.impact.firewall");
    // Port 80 with tcp gives the item "80/tcp", while the action text above ends in "TCP 80".
    p.items = {std::to_string(port.port) + "/" + proto};
    p.arguments = p.items;
  }
  return p;
}

std::string remote_admin_preview_to_json(const AdminPreview& preview) { return codec::to_compact(preview); }

Result<AdminPreview> remote_admin_preview(const std::string& server, const ApplyBody& body) {
  auto action = parse_admin_action(body);
  if (!action) return Error(action.message());
  return build_remote_admin_preview(server, *action);
}

// "ssh:ssh:web" becomes "web". The result is a view into the argument, so the caller's string must
// outlive it.
std::string_view without_ssh_prefixes(std::string_view workspace) {
  constexpr std::string_view kPrefix = "ssh:";
  while (workspace.starts_with(kPrefix)) workspace.remove_prefix(kPrefix.size());
  return workspace;
}

void remote_admin_forget_sudo(const std::string& workspace) {
  forget_sudo_secret(without_ssh_prefixes(workspace));
}

}  // namespace mvd
