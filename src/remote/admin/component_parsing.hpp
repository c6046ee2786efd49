// The parsing of the running services, listening ports, docker, reverse
// proxies and firewalls, and the assembly of the whole inspection report.
// Pure and never fails, like the rest of the parse.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "remote/admin/inspection_parsing.hpp"

namespace mvd {

inline constexpr std::array<std::string_view, 11> known_service_names{
    "ssh", "sshd", "nginx", "caddy", "apache", "httpd", "docker", "containerd", "ufw", "firewalld", "fail2ban"};

std::vector<ServiceEntry> parse_running_services(std::string_view text);
std::vector<PortEntry> parse_listening_ports(std::string_view text);
DockerEntry parse_docker(const InspectionOutputs& outputs);

// `version` none: the command was not run.
ProxyEntry build_proxy_entry(std::string_view name, std::string_view config_root, const InspectionOutput* version,
                             std::string_view service_state);

enum class FirewallKind { ufw, firewalld, nftables };
FirewallEntry build_firewall_entry(std::string_view name, const InspectionOutput* status, FirewallKind kind);

// The lines that name an allow or deny rule / that begin a table, each
// trimmed and cut to 80 characters, the first 6.
std::vector<std::string> collect_rule_lines(std::string_view text);
std::vector<std::string> collect_table_lines(std::string_view text);

// Every field but `partial` and `cancelled` (left false); fields that only
// a Linux server fills are blanked on any other family.
RemoteInspection parse_remote_inspection(const InspectionOutputs& outputs);

}  // namespace mvd
