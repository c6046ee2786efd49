#include "remote/admin/component_parsing.hpp"

#include <algorithm>
#include <string>

#include "app/trace_log.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

using platform::ascii_lower;

std::string trimmed_cut(std::string_view text, std::size_t n) { return truncate_chars(trim_unicode_space(text), n); }

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string port_category(std::string_view host) {
  host = trim_unicode_space(host);
  if (host.empty() || host == "*" || host == "::" || host == "0.0.0.0") return "all";
  if (host == "::1" || host == "127.0.0.1" || host == "localhost") return "loopback";
  const bool has_colon = host.find(':') != std::string_view::npos;
  const std::string fallback = has_colon ? "ipv6" : "all";
  if (host.find('.') != std::string_view::npos) {
    const auto dot = host.find('.');
    const auto first = parse_u8(host.substr(0, dot));
    if (!first) return fallback;
    std::string_view rest = host.substr(dot + 1);
    const std::uint8_t second = parse_u8(rest.substr(0, rest.find('.'))).value_or(0);
    if (*first == 10 || (*first == 169 && second == 254) || (*first == 172 && second >= 16 && second <= 31) ||
        (*first == 192 && second == 168))
      return "private";
    return fallback;
  }
  const std::string lower = ascii_lower(host);
  if ((lower.size() >= 2 && (lower.starts_with("fc") || lower.starts_with("fd"))) ||
      (lower.size() >= 4 && lower.starts_with("fe80")))
    return "private";
  return fallback;
}

std::string port_process(const std::vector<std::string_view>& words) {
  constexpr std::string_view kStart = "((\"";
  for (std::string_view w : words) {
    const auto at = w.find(kStart);
    if (at == std::string_view::npos) continue;
    std::string_view rest = w.substr(at + kStart.size());
    rest = rest.substr(0, rest.find(kStart));
    rest = rest.substr(0, rest.find('"'));
    return truncate_chars(rest, 40);
  }
  return {};
}

}  // namespace

std::vector<ServiceEntry> parse_running_services(std::string_view text) {
  std::vector<ServiceEntry> out;
  for (std::string_view line : text_lines(text)) {
    const std::string lower = ascii_lower(line);
    const auto name = std::find_if(known_service_names.begin(), known_service_names.end(),
                                   [&](std::string_view n) { return text_contains(lower, n); });
    if (name == known_service_names.end()) continue;
    if (std::any_of(out.begin(), out.end(), [&](const ServiceEntry& e) { return e.name == *name; })) continue;
    out.push_back(ServiceEntry{std::string(*name), text_contains(lower, "running") ? "running" : "present"});
  }
  return out;
}

std::vector<PortEntry> parse_listening_ports(std::string_view text) {
  std::vector<PortEntry> out;
  for (std::string_view line : text_lines(text)) {
    if (out.size() == 24) break;
    const auto words = text_words(line);
    if (words.empty()) continue;
    const std::string protocol = ascii_lower(words[0]);
    if (protocol != "tcp" && protocol != "udp") continue;
    std::optional<std::uint16_t> port;
    std::string_view host;
    for (std::string_view w : words) {
      const auto colon = w.rfind(':');
      if (colon == std::string_view::npos) continue;
      port = parse_u16(strip_brackets(w.substr(colon + 1)));
      if (!port) continue;
      host = strip_brackets(w.substr(0, colon));
      break;
    }
    if (!port) continue;
    out.push_back(PortEntry{protocol, port_category(host), *port, port_process(words)});
  }
  return out;
}

DockerEntry parse_docker(const InspectionOutputs& outputs) {
  const InspectionOutput* client = find_output(outputs, 11);
  const InspectionOutput* daemon = find_output(outputs, 12);
  const InspectionOutput* ps = find_output(outputs, 13);
  const InspectionOutput* compose = find_output(outputs, 14);
  const bool denied = (client && output_permission_denied(*client)) || (daemon && output_permission_denied(*daemon)) ||
                      (ps && output_permission_denied(*ps));
  DockerEntry d;
  if (!client) {
    d.status = denied ? ComponentStatus::permission_denied : ComponentStatus::unknown;
  } else if (output_not_found(*client) || client->timed_out) {
    d.status = denied                      ? ComponentStatus::permission_denied
               : output_not_found(*client) ? ComponentStatus::unavailable
                                           : ComponentStatus::unknown;
  } else if (client->output.exit_status == 0u) {
    d.status = denied ? ComponentStatus::permission_denied : ComponentStatus::available;
    d.installed = true;
    d.version = trimmed_cut(client->output.stdout, 40);
  } else {
    d.status = denied ? ComponentStatus::permission_denied : ComponentStatus::unknown;
    d.installed = output_permission_denied(*client);
  }
  d.daemon_running =
      daemon && daemon->output.exit_status == 0u && !trim_unicode_space(daemon->output.stdout).empty();
  if (compose && compose->output.exit_status == 0u) {
    d.compose = true;
    d.compose_version = trimmed_cut(compose->output.stdout, 40);
  }
  if (ps) {
    for (std::string_view line : text_lines(ps->output.stdout)) {
      if (d.containers.size() == 8) break;
      std::string c = trimmed_cut(line, 80);
      if (!c.empty()) d.containers.push_back(std::move(c));
    }
  }
  return d;
}

ProxyEntry build_proxy_entry(std::string_view name, std::string_view config_root, const InspectionOutput* version,
                             std::string_view service_state) {
  ProxyEntry p;
  p.name = std::string(name);
  if (!version) return p;
  const RemoteCommandOutput& o = version->output;
  const bool not_found = output_not_found(*version);
  const bool denied = output_permission_denied(*version);
  if (version->timed_out || not_found) p.installed = false;
  else if (o.exit_status == 0u) p.installed = true;
  else p.installed = !trim_unicode_space(o.stderr).empty() && !denied && o.exit_status != 127u;
  p.status = denied        ? ComponentStatus::permission_denied
             : p.installed ? ComponentStatus::available
             : not_found   ? ComponentStatus::unavailable
                           : ComponentStatus::unknown;
  if (!p.installed) return p;
  const std::string_view chosen = trim_unicode_space(o.stderr).empty() ? o.stdout : o.stderr;
  const auto lines = text_lines(trim_unicode_space(chosen));
  p.version = lines.empty() ? std::string() : trimmed_cut(lines.front(), 60);
  p.service = std::string(service_state);
  p.config_root = std::string(config_root);
  return p;
}

std::vector<std::string> collect_rule_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) {
    if (out.size() == 6) break;
    const std::string lower = ascii_lower(line);
    if (text_contains(lower, "allow") || text_contains(lower, "deny")) out.push_back(trimmed_cut(line, 80));
  }
  return out;
}

std::vector<std::string> collect_table_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) {
    if (out.size() == 6) break;
    if (trim_unicode_space(line).starts_with("table ")) out.push_back(trimmed_cut(line, 80));
  }
  return out;
}

FirewallEntry build_firewall_entry(std::string_view name, const InspectionOutput* status, FirewallKind kind) {
  FirewallEntry f;
  f.name = std::string(name);
  if (!status || status->timed_out) return f;
  const bool not_found = output_not_found(*status);
  if (output_permission_denied(*status) && !not_found) {
    f.status = ComponentStatus::permission_denied;
    f.installed = true;
    return f;
  }
  if (not_found || status->output.exit_status == 127u) {
    f.status = ComponentStatus::unavailable;
    return f;
  }
  f.status = ComponentStatus::available;
  f.installed = true;
  const std::string joined = joined_output_text(*status);
  const std::string lower = ascii_lower(joined);
  switch (kind) {
    case FirewallKind::ufw:
      f.active = text_contains(lower, "status: active");
      f.summary = collect_rule_lines(joined);
      break;
    case FirewallKind::firewalld:
      f.active = text_contains(lower, "running");
      break;
    case FirewallKind::nftables:
      f.active = text_contains(lower, "table ");
      f.summary = collect_table_lines(joined);
      break;
  }
  return f;
}

RemoteInspection parse_remote_inspection(const InspectionOutputs& outputs) {
  RemoteInspection r;
  parse_system_fields(outputs, r);
  const bool linux_server = r.family == "linux";
  const std::vector<ServiceEntry> services = parse_running_services(output_text(outputs, 9));
  auto service_state = [&](std::string_view proxy) -> std::string {
    for (const ServiceEntry& s : services)
      if (text_contains(s.name, proxy)) return s.state;
    return {};
  };
  if (linux_server) {
    r.services = services;
    r.ports = parse_listening_ports(output_text(outputs, 8));
    r.docker = parse_docker(outputs);
  }
  static constexpr struct {
    std::string_view name;
    RemoteCommandId command;
    std::string_view root;
  } kProxies[] = {{"nginx", 15, "/etc/nginx"}, {"caddy", 16, "/etc/caddy"}, {"apache", 17, "/etc/apache2"}};
  for (const auto& p : kProxies) {
    ProxyEntry e = build_proxy_entry(p.name, p.root, find_output(outputs, p.command), service_state(p.name));
    if (!linux_server) {
      e.installed = false;
      e.status = ComponentStatus::unknown;
      e.version.clear();
      e.config_root.clear();
    }
    r.proxies.push_back(std::move(e));
  }
  static constexpr struct {
    std::string_view name;
    RemoteCommandId command;
    FirewallKind kind;
  } kFirewalls[] = {{"ufw", 18, FirewallKind::ufw},
                    {"firewalld", 19, FirewallKind::firewalld},
                    {"nftables", 20, FirewallKind::nftables}};
  for (const auto& f : kFirewalls) {
    FirewallEntry e = build_firewall_entry(f.name, find_output(outputs, f.command), f.kind);
    if (!linux_server) e = FirewallEntry{std::string(f.name)};
    r.firewalls.push_back(std::move(e));
  }
  if (!linux_server) {
    r.package_manager = "unknown";
    r.init_system = "unknown";
  }
  r.partial = false;
  r.cancelled = false;
  return r;
}

}  // namespace mvd
