// What a docker compose run printed, judged into the result the page and
// the agent receive: status, French summary, the services listed before
// and after the change with their published ports, the variables the
// compose file misses, a short excerpt with secrets masked, and the logs.
// The judgment reads only the outputs; nothing is undone.
// Pure: no state, no lock, no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/compose_service_row.hpp"
#include "remote/admin/admin_plans.hpp"
#include "remote/admin/docker_requests.hpp"

namespace mvd {

using ComposeService = ComposeServiceRow;
using ComposePort = ComposePortMapping;

inline constexpr std::size_t kComposeServiceLimit = 24;
inline constexpr std::size_t kComposePortLimit = 24;
inline constexpr std::size_t kDockerExcerptChars = 400;
inline constexpr std::size_t kDockerLogsChars = 4'000;

struct DockerActionResult {
  RemoteActionStatus status = RemoteActionStatus::failed;
  std::string summary;
  std::vector<ComposeService> services;
  std::vector<ComposeService> prior;
  std::vector<ComposeService> current;
  std::vector<ComposePort> ports;
  std::string provider_firewall = "unknown";
  std::string os_firewall;
  bool ufw_changed = false;
  bool env_present = false;
  std::vector<std::string> missing_variables;
  std::string excerpt;
  std::string logs;
  std::string action_id;
  std::string rollback;

  static constexpr auto json_fields() {
    using R = DockerActionResult;
    return codec::record<R>(
        "DockerActionResult", codec::field("status", &R::status), codec::field("summary", &R::summary),
        codec::field("services", &R::services), codec::field("prior", &R::prior), codec::field("current", &R::current),
        codec::field("ports", &R::ports), codec::field("provider_firewall", &R::provider_firewall),
        codec::field("os_firewall", &R::os_firewall), codec::field("ufw_changed", &R::ufw_changed),
        codec::field("env_present", &R::env_present), codec::field("missing_variables", &R::missing_variables),
        codec::field("excerpt", &R::excerpt), codec::field("logs", &R::logs), codec::field("action_id", &R::action_id),
        codec::field("rollback", &R::rollback));
  }
  friend bool operator==(const DockerActionResult&, const DockerActionResult&) = default;
};

// The outputs are in run order and may be fewer than the steps.
DockerActionResult build_docker_result(const DockerAction& action, const std::vector<DockerStep>& plan,
                                       const std::vector<StepOutput>& outputs);

// One status listing: 24 services at most.
std::vector<ComposeService> parse_compose_ps(std::string_view listing);
// One comma-separated piece of a ports column: "0.0.0.0:8080->80/tcp".
std::optional<ComposePort> parse_compose_port(std::string_view piece);
// Names after `variable "`, first-seen order, no repeats.
std::vector<std::string> parse_missing_variables(std::string_view text);

struct ComposeJudgement {
  RemoteActionStatus status = RemoteActionStatus::failed;
  std::string_view summary_key;  // empty: the summary stays as it is
};
ComposeJudgement judge_compose_services(const std::vector<ComposeService>& current);

// Each line that holds a secret key ("password=", "token:", "bearer ", ...)
// is cut after the earliest one and ends with "••••".
std::string mask_secret_lines(std::string_view text);

std::string docker_result_to_json(const DockerActionResult& result);

}  // namespace mvd
