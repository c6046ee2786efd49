#include "remote/admin/docker_requests.hpp"

#include <array>

#include "app/message_catalog.hpp"
#include "remote/admin/remote_command_table.hpp"

namespace mvd {
namespace {

using K = DockerActionKind;

constexpr std::array<DockerAction, 10> kDockerActions{{
    {"docker_validate", "remote_docker_validate", K::read_only, "config"},
    {"docker_pull", "remote_docker_pull", K::change, "pull"},
    {"docker_build", "remote_docker_build", K::change, "build"},
    {"docker_up", "remote_docker_up", K::change, "up -d"},
    {"docker_stop", "remote_docker_stop", K::change, "stop"},
    {"docker_down", "remote_docker_down", K::change, "down"},
    {"docker_restart", "remote_docker_restart", K::change, "restart"},
    {"docker_status", "remote_docker_status", K::read_only, ""},
    {"docker_logs", "remote_docker_logs", K::read_only, ""},
    {"deploy_compose", "remote_deploy_compose", K::change, ""},
}};

constexpr std::array<std::string_view, 4> kComposeFileNames{"compose.yml", "compose.yaml", "docker-compose.yml",
                                                              "docker-compose.yaml"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::optional<DockerAction> docker_action_for_name(std::string_view name) {
  for (const DockerAction& a : kDockerActions)
    if (a.id == name || a.tool == name) return a;
  return std::nullopt;
}

bool is_remote_docker_tool(std::string_view tool) {
  for (const DockerAction& a : kDockerActions)
    if (a.tool == tool) return true;
  return false;
}

bool is_valid_compose_path(std::string_view path) {
  bool named = false;
  for (std::string_view file : kComposeFileNames) {
    if (path == file) named = true;
    if (path.size() > file.size() && path.ends_with(file) && path[path.size() - file.size() - 1] == '/') named = true;
  }
  if (!named || contains(path, "..")) return false;
  for (char c : path)
    if (!ascii_alnum(c) && c != '-' && c != '.' && c != '/' && c != '_') return false;
  return true;
}

bool is_valid_compose_service(std::string_view name) {
  if (name.empty() || name.size() > 64 || !ascii_alnum(name.front())) return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != '_' && c != '-') return false;
  return true;
}

bool passes_compose_request_rule(std::string_view path) {
  return !contains(path, "..") && !path.starts_with("/") && !contains(path, "://");
}

const std::string& docker_status_subcommand() {
  // The format template is one word for the server's shell, hence quoted.
  static const std::string text =
      remote_command_line({"ps", "--format", "{{.Service}}@@{{.Name}}@@{{.State}}@@{{.Health}}@@{{.Ports}}@@{{.Image}}"});
  return text;
}

std::string docker_logs_subcommand(unsigned lines) { return "logs --no-color --tail " + std::to_string(lines); }

std::string docker_compose_line(std::string_view compose_file, std::string_view subcommand) {
  std::string line = "docker compose -f ";
  line += compose_file;
  line += ' ';
  line += subcommand;
  return line;
}

Result<json::Value> build_remote_docker_preview(std::string_view server, const DockerBody& body) {
  const std::optional<DockerAction> action = docker_action_for_name(body.action);
  if (!action) return Error(i18n_translate("ssh.shell_unavailable"));
  if (!passes_compose_request_rule(body.compose_path)) return Error(i18n_translate("ssh.docker.path"));
  std::string wording;
  if (action->id == "docker_down") {
    wording = i18n_translate("ssh.docker.down");
  } else {
    auto add = [&](std::string_view key) {
      if (!wording.empty()) wording += " \u00b7 ";
      wording += i18n_translate(key);
    };
    add("ssh.docker.validate");
    if (action->id == "docker_pull" || body.pull) add("ssh.docker.pull");
    if (action->id == "docker_build" || body.build) add("ssh.docker.build");
    if (action->id == "docker_up" || action->id == "deploy_compose") add("ssh.docker.up");
  }
  json::Object preview;
  preview.set("title", i18n_translate("ssh.docker.deploy_title"));
  preview.set("server", std::string(server));
  preview.set("file", body.compose_path);
  preview.set("action", std::move(wording));
  preview.set("impact", i18n_translate(action->id == "docker_down" ? "ssh.docker.down_impact" : "ssh.docker.impact"));
  preview.set("action_id", std::string(action->id));
  preview.set("arguments", json::Array{json::Value(body.compose_path)});
  preview.set("provider_firewall", "unknown");
  preview.set("ufw_changed", false);
  return json::Value(std::move(preview));
}

}  // namespace mvd
