// Docker compose requests on the server behind an SSH workspace: the ten
// actions (by action id or agent tool name), the rules a compose path and
// a service name must pass before they enter a command line unquoted, the
// compose subcommands, one plan step, and the preview the user confirms.
// Pure: nothing here contacts the server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/docker_body.hpp"
#include "records/json/value.hpp"

namespace mvd {

enum class DockerActionKind : std::uint8_t { read_only, change };

struct DockerAction {
  std::string_view id;         // "docker_up"
  std::string_view tool;       // "remote_docker_up"
  DockerActionKind kind;
  std::string_view subcommand; // the fixed subcommand; empty for status, logs and deploy
};

// Either spelling, compared exactly.
std::optional<DockerAction> docker_action_for_name(std::string_view name);
// The ten agent tool names only.
bool is_remote_docker_tool(std::string_view tool);

bool is_valid_compose_path(std::string_view path);
bool is_valid_compose_service(std::string_view name);
// The preview's path rule, on the path as given: no "..", no leading "/",
// no "://"; an empty path passes.
bool passes_compose_request_rule(std::string_view path);

// The text after the compose file in a status listing line.
const std::string& docker_status_subcommand();
std::string docker_logs_subcommand(unsigned lines);
// "docker compose -f " + path + " " + subcommand.
std::string docker_compose_line(std::string_view compose_file, std::string_view subcommand);

struct DockerStep {
  std::string command;
  std::chrono::seconds time_limit{0};
  std::string phase;  // validate, pull, build, prior, mutate, verify or logs
};

// The preview object (nine members, keys sorted) or the refusal.
Result<json::Value> build_remote_docker_preview(std::string_view server, const DockerBody& body);

}  // namespace mvd
