/*
 * Carries out one confirmed change over two SSH sessions, with local decisions before, between and
 * after them. run_admin_mutation parses the request, runs the preflight lines, has preflight_facts
 * read their outputs, and builds a plan from the distribution, sudo mode and firewall facts. No
 * step of that plan is sent until check_mutation_steps has accepted the whole list. The second
 * session then collects one output per step it ran, and evaluate_admin_run judges them together.
 */
#include "remote/admin/admin_runner.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "app/message_catalog.hpp"
#include "records/unicode_space.hpp"
#include "remote/admin/inspection_parsing.hpp"
#include "remote/admin/profile_session.hpp"
#include "remote/ssh/remote_command.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_session.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

using Clock = std::chrono::steady_clock;

Error translated(std::string_view key) { return fail(i18n_translate(key)); }

// The order is a contract with preflight_facts, which reads outputs by position: id 22, for
// example, is third and is read as entries[2]. Reordering the ids means changing the indices there
// too.
constexpr RemoteCommandId kPreflightIds[] = {1, 21, 22, 19, 18};

std::string lowered(std::string text) {
  lower_ascii_in_place(text);
  return text;
}

}  // namespace

std::vector<std::string> admin_preflight_lines() {
  std::vector<std::string> lines;
  for (RemoteCommandId id : kPreflightIds) lines.push_back(remote_command_text(id));
  return lines;
}

// The preflight may stop early, so the size is tested before each index and a fact without its
// entry keeps its default.
PreflightFacts preflight_facts(const std::vector<StepOutput>& entries) {
  PreflightFacts facts;
  if (!entries.empty()) {
    std::string_view text = entries[0].output.stdout;
    // Walks the text line by line and stops at the first line starting with "ID="; "VERSION_ID="
    // does not match, as the test is on the line's start. The line ID="debian" gives debian. A
    // last line without a newline is still examined before the loop ends.
    for (;;) {
      const std::size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
      if (line.starts_with("ID=")) {
        std::string_view value = line.substr(3);
        while (value.starts_with('"')) value.remove_prefix(1);
        while (value.ends_with('"')) value.remove_suffix(1);
        facts.distribution_id = std::string(trim_unicode_space(value));
        break;
      }
      if (end == std::string_view::npos) break;
      text.remove_prefix(end + 1);
    }
  }
  // Stays empty when the third line never ran, which keeps that case apart from a sudo check that
  // ran and failed.
  std::optional<InspectionOutput> sudo;
  if (entries.size() >= 3) {
    sudo.emplace();
    sudo->command_id = 22;
    sudo->output = entries[2].output;
    sudo->timed_out = entries[2].timed_out;
  }
  facts.mode =
      sudo_mode_from_status(sudo_status_from_outputs(entries.size() >= 2 ? entries[1].output.stdout : "", sudo));
  if (entries.size() >= 4) {
    const RemoteCommandOutput& f = entries[3].output;
    facts.other_firewall_active = lowered(f.stdout).find("running") != std::string::npos ||
                                  lowered(f.stderr).find("running") != std::string::npos;
  }
  if (entries.size() >= 5) {
    const RemoteCommandOutput& u = entries[4].output;
    // Status 127 is the shell's "command not found". Another failing status still counts as
    // available, unless the text says "not found", because ufw can be installed and yet refuse to
    // answer an ordinary user.
    facts.ufw_available = u.exit_status != 127u && lowered_joined_text(u).find("not found") == std::string::npos;
  }
  return facts;
}

// The checks run from cheap to costly: a malformed or unconfirmed request is refused before any
// session is opened. Until the second session is open, each failure returns an Error with no step
// sent; after that, the outcome is reported through AdminApplyResult.
Result<AdminApplyResult> run_admin_mutation(std::string_view workspace, const ApplyBody& body,
                                            std::function<bool()> stop) {
  auto action = parse_admin_action(body);
  if (!action) return Error(action.message());
  if (!body.confirmed) return translated("ssh.admin.confirm_required");
  const std::string_view trimmed = trim_unicode_space(workspace);
  if (!trimmed.starts_with("ssh:")) return translated("ssh.admin.local");
  if (!ssh_workspace_connected(workspace)) return translated("ssh.disconnected");

  // The preflight: read-only lines only.
  const std::vector<std::string> lines = admin_preflight_lines();
  // Guards the id list itself: should a line outside the inspection commands ever enter
  // kPreflightIds, the run ends here instead of executing it.
  const std::vector<std::string> allowed = remote_inspection_command_texts(inspection_command_ids());
  for (const std::string& line : lines)
    if (std::find(allowed.begin(), allowed.end(), line) == allowed.end()) return translated("ssh.shell_unavailable");
  const std::string id(trimmed.substr(4));
  // A workspace of just "ssh:" passes the prefix test but leaves an empty id.
  if (id.empty() || !ssh_workspace_connected(workspace)) return translated("ssh.disconnected");
  std::vector<StepOutput> entries;
  {
    auto session = open_profile_session(id, stop);
    if (!session) return std::move(session).error();
    const Clock::time_point start = Clock::now();
    for (const std::string& line : lines) {
      // duration_cast drops the fraction, so a line may still start at 29.9 seconds but not at 30.
      if (std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start) > kPreflightBudget) break;
      entries.push_back(run_session_step(*session, line, "", kPreflightCommandLimit));
      // The timed-out entry is kept, and the lines after it are left out, so their facts fall back
      // to defaults.
      if (entries.back().timed_out) break;
    }
    disconnect_ssh_session(*session);
  }

  const PreflightFacts facts = preflight_facts(entries);
  // An empty id, as when no "ID=" line was read, is refused here as well.
  if (facts.distribution_id != "ubuntu" && facts.distribution_id != "debian")
    return translated("ssh.admin.uncertified_action");

  // The same key as in remote_admin_forget_sudo, so that forgetting a password reaches the entry
  // saved below.
  const std::string sudo_id(without_ssh_prefixes(workspace));
  platform::SecretText password;
  // A password typed with this request wins over a remembered one.
  if (!body.sudo_password.empty()) password = body.sudo_password;
  else if (auto remembered = load_sudo_secret(sudo_id)) password = std::move(*remembered);
  // Only the password mode stops here; the other modes go on to build_admin_plan without one.
  if (facts.mode == SudoMode::password && password.empty()) return keyed_failure("ssh.admin.sudo_needed");
  if (!body.sudo_password.empty()) {
    auto saved = save_sudo_secret(sudo_id, body.sudo_password, body.remember_sudo);
    if (!saved) return Error(saved.message());
  }

  auto plan = build_admin_plan(facts.distribution_id, facts.mode, *action, facts.other_firewall_active,
                               facts.ufw_available);
  if (!plan) return std::move(plan).error();
  const std::vector<MutationStep> steps = admin_mutation_steps(*plan);
  // The password is passed along so that a command text containing it is refused before anything
  // is sent.
  if (!check_mutation_steps(steps, password)) return translated("ssh.shell_unavailable");
  const auto profile_id = ssh_profile_id(workspace);
  // The preflight can take many seconds, so the connection state is asked for again before the
  // second session.
  if (!profile_id || !ssh_workspace_connected(workspace)) return translated("ssh.disconnected");

  std::vector<StepOutput> outputs;
  {
    auto session = open_profile_session(*profile_id, stop);
    if (!session) return std::move(session).error();
    for (const MutationStep& step : steps) {
      // Steps that do not need the password get empty input, so it is never handed to a command
      // that did not ask for it.
      const std::string_view input = step.needs_password ? password.view() : std::string_view();
      StepOutput entry = run_session_step(*session, step.command, input, step.time_limit);
      if (!entry.timed_out) {
        entry.output.stdout = mask_sudo_password(entry.output.stdout, password);
        entry.output.stderr = mask_sudo_password(entry.output.stderr, password);
      }
      outputs.push_back(std::move(entry));
      // Only a timeout ends the loop. A step that fails with an exit status does not stop the ones
      // after it, and outputs can be shorter than steps.
      if (outputs.back().timed_out) break;
    }
    disconnect_ssh_session(*session);
  }

  AdminApplyResult result = evaluate_admin_run(*action, *plan, outputs, password);
  // A password sudo refused is kept neither in the cache nor in the store,
  // or every later change on this server would fail the same way.
  if (result.sudo_password_refused) forget_sudo_secret(sudo_id);
  return result;
}

}  // namespace mvd
