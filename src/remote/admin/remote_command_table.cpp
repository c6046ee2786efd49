#include "remote/admin/remote_command_table.hpp"

#include <array>

namespace mvd {
namespace {

struct CommandRow {
  std::string_view name;
  std::vector<std::string_view> words;
};

// One row per id, in id order. Each line is built from its words, so the
// docker templates arrive at docker as one argument each.
const std::array<CommandRow, kRemoteCommandCount>& command_rows() {
  static const std::array<CommandRow, kRemoteCommandCount> rows{{
      {"inspect_os", {"uname", "-srm"}},
      {"inspect_os_release", {"cat", "/etc/os-release"}},
      {"inspect_cpu", {"nproc"}},
      {"inspect_cpu_model", {"cat", "/proc/cpuinfo"}},
      {"inspect_memory", {"free", "-b"}},
      {"inspect_disk", {"df", "-Pk"}},
      {"inspect_network", {"hostname"}},
      {"inspect_interfaces", {"ip", "-br", "addr"}},
      {"inspect_ports", {"ss", "-H", "-lntu"}},
      {"inspect_services",
       {"systemctl", "list-units", "--type=service", "--state=running", "--no-legend", "--no-pager", "--plain"}},
      {"inspect_systemd", {"systemctl", "--version"}},
      {"inspect_docker", {"docker", "version", "--format", "{{.Client.Version}}"}},
      {"inspect_docker_daemon", {"docker", "info", "--format", "{{.ServerVersion}}"}},
      {"inspect_docker_ps", {"docker", "ps", "-a", "--format", "{{.Names}} {{.Status}} {{.Image}}"}},
      {"inspect_compose", {"docker", "compose", "version", "--short"}},
      {"inspect_nginx", {"nginx", "-v"}},
      {"inspect_caddy", {"caddy", "version"}},
      {"inspect_apache", {"apache2", "-v"}},
      {"inspect_ufw", {"ufw", "status"}},
      {"inspect_firewalld", {"firewall-cmd", "--state"}},
      {"inspect_nftables", {"nft", "list", "ruleset"}},
      {"inspect_id", {"id"}},
      {"inspect_sudo", {"sudo", "-n", "true"}},
      {"inspect_apt", {"apt-get", "--version"}},
      {"inspect_dnf", {"dnf", "--version"}},
      {"inspect_yum", {"yum", "--version"}},
      {"inspect_pacman", {"pacman", "--version"}},
      {"inspect_zypper", {"zypper", "--version"}},
      {"refresh_packages", {"apt-get", "update"}},
      {"install_packages", {"apt-get", "install", "--yes", "--"}},
      {"start_service", {"systemctl", "start", "--"}},
      {"stop_service", {"systemctl", "stop", "--"}},
      {"restart_service", {"systemctl", "restart", "--"}},
      {"enable_service", {"systemctl", "enable", "--"}},
      {"disable_service", {"systemctl", "disable", "--"}},
      {"open_port", {"ufw", "allow"}},
      {"close_port", {"ufw", "delete", "allow"}},
  }};
  return rows;
}

const std::array<std::string, kRemoteCommandCount>& command_lines() {
  static const std::array<std::string, kRemoteCommandCount> lines = [] {
    std::array<std::string, kRemoteCommandCount> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = remote_command_line(command_rows()[i].words);
    return out;
  }();
  return lines;
}

bool plain_word_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
}

}  // namespace

std::string remote_command_line(const std::vector<std::string_view>& words) {
  std::string line;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) line += ' ';
    const std::string_view w = words[i];
    bool plain = !w.empty();
    for (char c : w) plain = plain && plain_word_char(c);
    if (plain) {
      line += w;
      continue;
    }
    line += '\'';
    for (char c : w) {
      if (c == '\'') line += "'\\''";
      else line += c;
    }
    line += '\'';
  }
  return line;
}

std::string_view remote_command_name(RemoteCommandId id) {
  return id < kRemoteCommandCount ? command_rows()[id].name : std::string_view();
}

const std::string& remote_command_text(RemoteCommandId id) {
  static const std::string none;
  return id < kRemoteCommandCount ? command_lines()[id] : none;
}

std::vector<RemoteCommandId> inspection_command_ids() {
  std::vector<RemoteCommandId> ids;
  for (RemoteCommandId id = 0; id < kInspectionCommandCount; ++id) ids.push_back(id);
  return ids;
}

std::vector<std::string> remote_inspection_command_texts(const std::vector<RemoteCommandId>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (RemoteCommandId id : ids) out.push_back(remote_command_text(id));
  return out;
}

std::string remote_inspection_to_json(const RemoteInspection& report) { return codec::to_compact(report); }

}  // namespace mvd
