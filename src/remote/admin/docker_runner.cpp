/*
 * Builds a checked list of docker compose lines for one action, runs it over an SSH session and
 * passes the outputs to build_docker_result. Control in run_remote_docker_action goes from the
 * local refusals to build_docker_plan, then to the canonical path check and the step loop. Tool
 * calls enter through docker_body_for_tool for reads, while handle_remote_docker_tool ends in a
 * confirmation record and opens no session. The plan has to succeed before the session opens,
 * because the later steps take the resolved file for granted.
 */
#include "remote/admin/docker_runner.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "app/message_catalog.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"
#include "remote/admin/admin_requests.hpp"
#include "remote/admin/command_allow_list.hpp"
#include "remote/admin/profile_session.hpp"
#include "remote/admin/tool_arguments.hpp"
#include "remote/ssh/remote_reads.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

Error translated(std::string_view key) { return Error(i18n_translate(key)); }

struct PlanRow {
  std::string_view phase;
  std::string subcommand;  // empty: the status listing
  std::chrono::seconds limit;
};

// The action's rows in run order, before each line is built and checked.
std::vector<PlanRow> plan_rows(const DockerAction& action, bool pull, bool build, std::uint16_t lines) {
  const std::string listing = docker_status_subcommand();
  if (action.id == "docker_status") return {{"verify", listing, 20s}};
  if (action.id == "docker_validate") return {{"validate", "config", 20s}};
  if (action.id == "docker_logs") return {{"logs", docker_logs_subcommand(lines), 20s}};
  if (action.id == "deploy_compose") {
    std::vector<PlanRow> rows{{"validate", "config", 20s}};
    if (pull) rows.push_back({"pull", "pull", 180s});
    if (build) rows.push_back({"build", "build", 300s});
    // The same listing runs on both sides of "up -d", which is what lets the judgment compare the
    // services before and after the change.
    rows.push_back({"prior", listing, 20s});
    rows.push_back({"mutate", "up -d", 60s});
    rows.push_back({"verify", listing, 20s});
    return rows;
  }
  // Covers the remaining actions: 180 s for a pull, 300 s for a build, 60 s otherwise. The deploy
  // total is not applied to them, so a build plan may add up to 20 + 20 + 300 + 20 = 360 s.
  const std::chrono::seconds limit = action.id == "docker_pull" ? 180s : action.id == "docker_build" ? 300s : 60s;
  return {{"validate", "config", 20s},
          {"prior", listing, 20s},
          {"mutate", std::string(action.subcommand), limit},
          {"verify", listing, 20s}};
}

// The run path rule, the resolution under the root and the compose file
// rule on the result: the absolute compose file every line names.
Result<std::string> resolved_compose_file(std::string_view root, std::string_view compose_path) {
  // Only a relative path goes on: "app/compose.yml" is resolved, while "/app/compose.yml" or
  // anything holding "://" is refused before the root comes into play.
  const std::string_view path = trim_unicode_space(compose_path);
  if (path.empty() || path.find("://") != std::string_view::npos || path.starts_with('/') || path.starts_with('\\'))
    return translated("ssh.docker.path");
  auto resolved = resolve_remote_path(root, path);
  if (!resolved) return Error(resolved.message());
  // The rule judges the resolved path rather than the input, so characters that come from the root
  // are covered too.
  if (!is_valid_compose_path(*resolved)) return translated("ssh.docker.path");
  return std::move(resolved).value();
}

// Recasts the plan for check_mutation_steps only. The run itself walks the DockerStep list, so
// order, commands and limits must stay the same in both.
std::vector<MutationStep> mutation_steps(const std::vector<DockerStep>& plan) {
  std::vector<MutationStep> steps;
  steps.reserve(plan.size());
  for (const DockerStep& s : plan) steps.push_back(MutationStep{s.command, s.time_limit, false});
  return steps;
}

}  // namespace

// Gives the whole plan or a refusal: one rejected row discards those already built, so no partial
// plan can be run.
Result<std::vector<DockerStep>> build_docker_plan(const DockerAction& action, std::string_view root,
                                                  std::string_view compose_path, bool pull, bool build,
                                                  std::uint16_t lines, std::string_view service) {
  if (action.id == "docker_logs" && !service.empty()) return translated("ssh.docker.service");
  auto file = resolved_compose_file(root, compose_path);
  if (!file) return Error(file.message());
  std::vector<DockerStep> plan;
  for (PlanRow& row : plan_rows(action, pull, build, lines)) {
    if (!is_valid_compose_path(*file)) return translated("ssh.docker.path");
    // Both bounds are accepted, 1 and 500. Other phases skip the test because their lines do not
    // use the count.
    if (row.phase == "logs" && (lines < 1 || lines > 500)) return translated("ssh.docker.tail");
    std::string line = docker_compose_line(*file, row.subcommand);
    // The finished line is checked, file name included, not just the subcommand.
    if (!docker_command_allowed(line)) return translated("ssh.shell_unavailable");
    plan.push_back(DockerStep{std::move(line), row.limit, std::string(row.phase)});
  }
  // A deploy with a pull takes 20 + 180 + 20 + 60 + 20 = 300 s, which still passes because the
  // test is strict. With a build instead it comes to 420 s and is refused.
  if (action.id == "deploy_compose") {
    std::chrono::seconds total{0};
    for (const DockerStep& s : plan) total += s.time_limit;
    if (total > kDeployPlanLimit) return translated("ssh.timeout");
  }
  return plan;
}

// An error means that no step ran. Once the loop has started, failures and time-outs are reported
// through the returned DockerActionResult instead.
Result<DockerActionResult> run_remote_docker_action(std::string_view workspace, const DockerBody& body,
                                                    std::function<bool()> stop) {
  const std::optional<DockerAction> action = docker_action_for_name(body.action);
  if (!action) return translated("ssh.shell_unavailable");
  if (action->kind == DockerActionKind::change && !body.confirmed) return translated("ssh.admin.confirm_required");
  const std::string_view trimmed = trim_unicode_space(workspace);
  if (!trimmed.starts_with("ssh:")) return translated("ssh.admin.local");
  if (!ssh_workspace_connected(workspace)) return translated("ssh.disconnected");
  auto root = ssh_profile_for_workspace(workspace);
  if (!root) return Error(root.message());
  // A tail of 0 stands for the default of 100. Other values pass unchanged, so 700 reaches the
  // plan and is refused there for a logs action.
  const std::uint16_t lines = body.tail == 0 ? 100 : body.tail;
  auto plan = build_docker_plan(*action, *root, body.compose_path, body.pull, body.build, lines, body.service);
  if (!plan) return Error(plan.message());
  if (!check_mutation_steps(mutation_steps(*plan), platform::SecretText())) return translated("ssh.shell_unavailable");
  // The connection is tested a second time because it may have dropped while the plan was being
  // built and checked.
  const std::optional<std::string> id = ssh_profile_id(workspace);
  if (!id || !ssh_workspace_connected(workspace)) return translated("ssh.disconnected");
  // The plan was built, so the file resolves.
  const std::string file = resolved_compose_file(*root, body.compose_path).value();

  std::vector<StepOutput> outputs;
  {
    auto session = open_profile_session(*id, stop);
    if (!session) return std::move(session).error();
    // The lexical resolution cannot see links: a compose file (or a folder
    // on its way) inside the root may point anywhere, and docker would read
    // it there, and "config" print it.
    const CanonicalPath canonical = canonical_path_within_root(*session, *root, file);
    // This return skips the disconnect after the loop, so it has to close the session itself.
    // Every nesting other than nested or outside falls under the compose path message.
    if (canonical.nesting != CanonicalNesting::nested) {
      disconnect_ssh_session(*session);
      return translated(canonical.nesting == CanonicalNesting::outside ? "ssh.path" : "ssh.docker.path");
    }
    for (const DockerStep& step : *plan) {
      // The output is stored before the time-out test, so a timed-out step is the last entry: if
      // step 2 of 4 times out, two outputs are judged against four planned steps.
      outputs.push_back(run_session_step(*session, step.command, "", step.time_limit));
      if (outputs.back().timed_out) break;
    }
    disconnect_ssh_session(*session);
  }
  return build_docker_result(*action, *plan, outputs);
}

DockerBody docker_body_for_tool(std::string_view tool, const json::Value& arguments) {
  DockerBody body;
  body.action = std::string(tool);
  body.compose_path = text_argument(arguments, "compose_path");
  body.service = text_argument(arguments, "service");
  // A non-negative integer keeps its low 16 bits.
  body.tail = static_cast<std::uint16_t>(non_negative_argument(arguments, "tail").value_or(100) & 0xffffu);
  return body;
}

workspace::WorkspaceToolResult docker_read_tool_result(std::string_view tool, const Result<DockerActionResult>& run) {
  return remote_run_tool_result(tool, run, docker_result_to_json);
}

workspace::WorkspaceToolResult docker_tool_error_result(std::string reason) {
  return remote_tool_refusal("remote_docker", std::move(reason));
}

workspace::WorkspaceToolResult handle_remote_docker_tool(std::string_view workspace, std::string_view tool,
                                                         const json::Value& arguments) {
  static constexpr std::array<std::string_view, 6> kAccepted{"pull", "tail", "build", "service", "workspace_id",
                                                             "compose_path"};
  // One key outside the list refuses the whole call, before the workspace or the tool name is
  // looked at.
  if (!argument_keys_within(arguments, kAccepted))
    return docker_tool_error_result(i18n_translate("ssh.shell_unavailable"));
  if (!trim_unicode_space(workspace).starts_with("ssh:"))
    return docker_tool_error_result(i18n_translate("ssh.admin.local"));
  // The action's kind is not tested here, so the caller must send change tools only; a read-only
  // name would get a confirmation request as well.
  const std::optional<DockerAction> action = docker_action_for_name(tool);
  if (!action) return docker_tool_error_result(i18n_translate("ssh.shell_unavailable"));
  json::Object confirmation;
  confirmation.set("title", i18n_translate("ssh.docker.deploy_title"));
  confirmation.set("server", std::string(without_ssh_prefixes(trim_unicode_space(workspace))));
  confirmation.set("file", text_argument(arguments, "compose_path"));
  confirmation.set("action_id", std::string(action->id));
  confirmation.set("risk", "deployment_change");
  confirmation.set("provider_firewall", "unknown");
  confirmation.set("ufw_changed", false);
  return remote_confirmation_needed(tool, json::to_compact(json::Value(std::move(confirmation))));
}

}  // namespace mvd
