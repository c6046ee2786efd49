// An administration request on the server behind an SSH workspace (package
// index, packages, services, firewall ports), its validated form and the
// preview the user confirms before anything runs. Pure: nothing here opens
// a connection. The values the rules accept enter command lines unquoted,
// so every rule is a strict character rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "platform/secret_text.hpp"
#include "records/codec/codec.hpp"
#include "records/codec/secret_text_field.hpp"
#include "remote/admin/remote_command_table.hpp"

namespace mvd {

inline constexpr std::size_t kAdminPackageLimit = 32;

struct ApplyBody {
  std::string action;
  std::vector<std::string> packages;
  std::string service_name;
  std::uint16_t port = 0;
  std::string protocol;
  bool confirmed = false;
  platform::SecretText sudo_password;  // never logged, shown or previewed
  bool remember_sudo = false;

  static constexpr auto json_fields() {
    using R = ApplyBody;
    return codec::record<R>("ApplyBody", codec::field("action", &R::action),
                            codec::defaulted("packages", &R::packages),
                            codec::defaulted("service_name", &R::service_name), codec::defaulted("port", &R::port),
                            codec::defaulted("protocol", &R::protocol), codec::field("confirmed", &R::confirmed),
                            codec::defaulted("sudo_password", &R::sudo_password),
                            codec::defaulted("remember_sudo", &R::remember_sudo));
  }
};

enum class AdminProtocol : std::uint8_t { tcp, udp };

struct AdminRefresh {};
struct AdminInstall {
  std::vector<std::string> packages;
};
struct AdminService {
  std::string name;
};
struct AdminPort {
  bool open = true;
  std::uint16_t port = 0;
  AdminProtocol protocol = AdminProtocol::tcp;
};

// The id is one of the administration rows (28 to 36) of the command table.
struct AdminAction {
  RemoteCommandId id = 0;
  std::variant<AdminRefresh, AdminInstall, AdminService, AdminPort> data;
};

struct AdminPreview {
  std::string title;
  std::string server;
  std::string action;
  std::string impact;
  std::vector<std::string> items;
  std::string risk;
  std::string action_id;
  std::vector<std::string> arguments;
  std::string sudo = "unavailable";
  std::string provider_firewall = "unknown";

  static constexpr auto json_fields() {
    using R = AdminPreview;
    return codec::record<R>("AdminPreview", codec::field("title", &R::title), codec::field("server", &R::server),
                            codec::field("action", &R::action), codec::field("impact", &R::impact),
                            codec::field("items", &R::items), codec::field("risk", &R::risk),
                            codec::field("action_id", &R::action_id), codec::field("arguments", &R::arguments),
                            codec::field("sudo", &R::sudo),
                            codec::field("provider_firewall", &R::provider_firewall));
  }
  friend bool operator==(const AdminPreview&, const AdminPreview&) = default;
};

// "read_only", "package_change", "service_change" or "firewall_change".
std::string_view admin_risk(RemoteCommandId id);

bool is_valid_service_name(std::string_view name);
bool is_valid_package_name(std::string_view name);
// Trimmed, checked, duplicates dropped in first-seen order; 1 to 32 names.
Result<std::vector<std::string>> validated_package_list(const std::vector<std::string>& names);
std::optional<AdminProtocol> parse_admin_protocol(std::string_view text);

Result<AdminAction> parse_admin_action(const ApplyBody& body);
Result<AdminPreview> build_remote_admin_preview(std::string_view server, const AdminAction& action);
std::string remote_admin_preview_to_json(const AdminPreview& preview);

// The commands' bodies.
Result<AdminPreview> remote_admin_preview(const std::string& server, const ApplyBody& body);
// Every leading "ssh:" removed (no trimming); the sudo password of the rest
// forgotten, whatever the store does.
void remote_admin_forget_sudo(const std::string& workspace);

// The id with every leading "ssh:" removed, not trimmed.
std::string_view without_ssh_prefixes(std::string_view workspace);

}  // namespace mvd
