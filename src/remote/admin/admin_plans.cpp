/*
 * Turns one administration action into an ordered list of remote command lines, and later turns
 * what those commands printed into a single verdict. build_admin_plan refuses unfit input and
 * emits an optional lookup, one mutate step and the verify steps; admin_mutation_steps reduces
 * them to what the session runs. evaluate_admin_run then pairs output i with step i, so outputs
 * must arrive in plan order, though there may be fewer of them. Nothing is stored between the two
 * halves: the caller hands the same action and plan back.
 */
#include "remote/admin/admin_plans.hpp"

#include <string.h>

#include <algorithm>
#include <optional>

#include "app/message_catalog.hpp"
#include "app/trace_log.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

using std::chrono::seconds;

constexpr seconds kRefreshLimit{60};
constexpr seconds kInstallLimit{180};
constexpr seconds kShortLimit{20};

Error refused(std::string_view key) { return Error(i18n_translate(key)); }

// glibc's memmem: the checks search every output at the cap.
bool contains(std::string_view text, std::string_view part) {
  // Both lengths are passed, so a zero byte in server output does not end the search as it would
  // with strstr.
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

std::string_view protocol_text(AdminProtocol p) { return p == AdminProtocol::tcp ? "tcp" : "udp"; }

// Port 443 with tcp gives "443/tcp", the form ufw prints in its first column, so the same text
// serves the result's arguments and the verification.
std::string port_rule(const AdminPort& port) {
  return std::to_string(port.port) + "/" + std::string(protocol_text(port.protocol));
}

// The verbs of the service rows (ids 30 to 34), in id order.
constexpr std::array<std::string_view, 5> kServiceVerbs{"start", "stop", "restart", "enable", "disable"};
// Parallel to kServiceVerbs: both are read with the same index, so "restart" at index 2 expects
// "active". A verb added or moved there needs the same change here.
constexpr std::array<std::string_view, 5> kExpectedStates{"active", "inactive", "active", "enabled", "disabled"};
constexpr RemoteCommandId kFirstServiceId = 30;

// Id 33 gives 3, which selects "enable" and "enabled". The modulo keeps the index inside both
// tables even in evaluate_admin_run, which does not check the id's range itself.
std::size_t service_index(RemoteCommandId id) { return static_cast<std::size_t>(id - kFirstServiceId) % 5; }

bool has_sudo_prefix(std::string_view command) {
  return command.starts_with(kSudoPasswordPrefix) || command.starts_with(kSudoNonInteractivePrefix);
}

// Expects text already in small letters, since sudo writes "Sorry, try again." with a capital.
bool sudo_refused_password(std::string_view lower) {
  return contains(lower, "incorrect password") || contains(lower, "sorry, try again");
}

// Wider than the check above: "a password is required" means that sudo got no password, which says
// nothing against a remembered one. Hence only the narrower check sets `sudo_password_refused`.
bool sudo_refused(std::string_view lower) {
  return contains(lower, "a password is required") || sudo_refused_password(lower);
}

// Index of the first step of a phase that has an output.
std::optional<std::size_t> first_of_phase(const std::vector<AdminStep>& plan, std::size_t outputs,
                                          std::string_view phase) {
  // Bounded by both sizes, so a returned index is valid in the plan and in the outputs, even when
  // a run stopped early.
  for (std::size_t i = 0; i < plan.size() && i < outputs; ++i)
    if (plan[i].phase == phase) return i;
  return std::nullopt;
}

}  // namespace

Result<std::vector<AdminStep>> build_admin_plan(std::string_view distribution_id, SudoMode mode,
                                                const AdminAction& action, bool other_firewall_active,
                                                bool ufw_available) {
  // The comparison is exact after trimming: "debian" with a line break passes, "Debian" does not.
  const std::string_view distribution = trim_unicode_space(distribution_id);
  if (distribution != "ubuntu" && distribution != "debian") return refused("ssh.admin.uncertified_action");

  const bool password = mode == SudoMode::password;
  // At most one of the three pointers is set. When none is, the action falls through to a package
  // list refresh with the 60-second limit.
  const auto* install = std::get_if<AdminInstall>(&action.data);
  const auto* service = std::get_if<AdminService>(&action.data);
  const auto* port = std::get_if<AdminPort>(&action.data);

  seconds mutate_limit = kRefreshLimit;
  std::vector<std::string> packages;
  std::string port_argument, protocol_argument;
  if (install) {
    auto checked = validated_package_list(install->packages);
    if (!checked) return Error(checked.message());
    packages = std::move(checked).value();
    mutate_limit = kInstallLimit;
  } else if (service) {
    // The verb is chosen from the id alone, so the id must lie in the table: 30 to 34 pass, 35 is
    // refused.
    if (action.id < kFirstServiceId || action.id >= kFirstServiceId + kServiceVerbs.size())
      return refused("ssh.shell_unavailable");
    if (!is_valid_service_name(service->name)) return refused("ssh.admin.service_invalid");
    mutate_limit = kShortLimit;
  } else if (port) {
    if (other_firewall_active) return refused("ssh.admin.other_firewall");
    if (!ufw_available) return refused("ssh.admin.ufw_missing");
    if (port->port == 0) return refused("ssh.admin.port_invalid");
    mutate_limit = kShortLimit;
    port_argument = std::to_string(port->port);
    protocol_argument = protocol_text(port->protocol);
  }

  std::vector<AdminStep> plan;
  if (service) {
    // systemctl show reports an unknown unit as "not-found" in its text, which evaluate_admin_run
    // reads later. The "--" keeps a name from being taken as an option.
    auto lookup =
        sudo_wrap(mode, remote_command_line({"systemctl", "show", "-p", "LoadState", "--value", "--", service->name}));
    if (!lookup) return Error(lookup.message());
    plan.push_back({std::move(lookup).value(), kShortLimit, "lookup", password});
  }

  // A refresh is not among the three, so it goes on without sudo and is left to the allow list
  // below.
  if (mode == SudoMode::none && (install || service || port)) return keyed_failure("ssh.admin.sudo_needed");

  // The variable is set through env, after the sudo prefix, because sudo normally drops the
  // caller's environment; without it a package could stop at a question until the time limit.
  std::vector<std::string_view> words{"env", "DEBIAN_FRONTEND=noninteractive", "apt-get"};
  // `words` holds views only, so the rule's text has to live out here until the command line is
  // built.
  std::string rule;
  if (install) {
    words.insert(words.end(), {"install", "--yes", "--"});
    for (const std::string& name : packages) {
      if (!is_valid_package_name(name)) return refused("ssh.admin.package_invalid");
      words.push_back(name);
    }
  } else if (service) {
    if (!is_valid_service_name(service->name)) return refused("ssh.admin.service_invalid");
    words = {"systemctl", kServiceVerbs[service_index(action.id)], "--", service->name};
  } else if (port) {
    const std::optional<std::uint16_t> number = parse_port_number(port_argument);
    if (!number) return refused("ssh.admin.port_invalid");
    if (protocol_argument != "tcp" && protocol_argument != "udp") return refused("ssh.admin.protocol_invalid");
    rule = std::to_string(*number) + "/" + protocol_argument;
    // Closing a port deletes the allow rule instead of adding a deny rule: 443/tcp becomes "ufw
    // delete allow 443/tcp". Verification therefore looks for the rule's absence.
    if (port->open)
      words = {"ufw", "allow", rule};
    else
      words = {"ufw", "delete", "allow", rule};
  } else {
    words.push_back("update");
  }
  const std::string mutate = remote_command_line(words);
  // Searched as parts of the whole line, names included, so installing a package called
  // "unattended-upgrades" is refused as well.
  for (std::string_view forbidden : {"upgrade", "dist-upgrade", "autoremove", "add-apt-repository", "|"})
    if (contains(mutate, forbidden)) return refused("ssh.shell_unavailable");
  std::string prefixed = std::string(sudo_prefix(mode)) + mutate;
  // The allow list sees the line with its sudo prefix, exactly as it will be sent.
  if (!remote_command_allowed(prefixed)) return refused("ssh.shell_unavailable");
  plan.push_back({std::move(prefixed), mutate_limit, "mutate", password});

  auto add_wrapped_verify = [&](const std::vector<std::string_view>& verify_words) -> Result<void> {
    auto line = sudo_wrap(mode, remote_command_line(verify_words));
    if (!line) return Error(line.message());
    plan.push_back({std::move(line).value(), kShortLimit, "verify", password});
    return {};
  };
  if (install) {
    // One step per package, in list order, because evaluate_admin_run matches the k-th verify
    // output to the k-th package. dpkg -s only reads, so it runs without sudo or password.
    for (const std::string& name : packages)
      plan.push_back({remote_command_line({"dpkg", "-s", name}), kShortLimit, "verify", false});
  } else if (service) {
    // "enable" and "disable" end in "able"; start, stop and restart do not, and are checked by
    // activity instead.
    const bool enablement = kServiceVerbs[service_index(action.id)].ends_with("able");
    TRY(add_wrapped_verify({"systemctl", enablement ? "is-enabled" : "is-active", "--", service->name}));
  } else if (port) {
    TRY(add_wrapped_verify({"ufw", "status"}));
  }
  return plan;
}

std::vector<MutationStep> admin_mutation_steps(const std::vector<AdminStep>& plan) {
  std::vector<MutationStep> steps;
  steps.reserve(plan.size());
  for (const AdminStep& step : plan) steps.push_back({step.command, step.time_limit, step.needs_password});
  return steps;
}

std::string admin_output_excerpt(const std::vector<StepOutput>& outputs, const platform::SecretText& password) {
  // Only the front of the joined text can reach the 400 characters: a
  // character is at most 4 bytes, four bullets stand for a whole password,
  // and one password more finishes a mask cut in the middle, one more sees
  // a match that starts at the cut.
  const std::size_t p = password.size();
  // With an 8-byte password this is 400 * 4 + 16 = 1616 bytes; with 40 bytes it is 400 * 10 + 80 =
  // 4080.
  const std::size_t needed = kAdminExcerptChars * std::max<std::size_t>(4, (p + 3) / 4) + 2 * p;
  std::string joined;
  for (std::size_t i = 0; i < outputs.size() && joined.size() < needed; ++i) {
    if (i > 0) joined += ' ';
    const RemoteCommandOutput& out = outputs[i].output;
    joined.append(out.stdout, 0, needed - std::min(needed, joined.size()));
    if (joined.size() >= needed) break;
    joined += ' ';
    joined.append(out.stderr, 0, needed - std::min(needed, joined.size()));
  }
  // Masking comes before the cut; the other way round, a password crossing the cut would leave its
  // front part readable.
  return truncate_chars(mask_sudo_password(joined, password), kAdminExcerptChars);
}

bool service_state_matches(std::string_view expected, const StepOutput& output) {
  // Whole texts are compared, because a search for "active" would also succeed in "inactive".
  return trim_unicode_space(output.output.stdout) == expected || trim_unicode_space(output.output.stderr) == expected;
}

bool ufw_rule_present(std::string_view rule, std::string_view stdout_text) {
  std::size_t at = 0;
  // The bound includes the size so that a last line without a line break is read; `at` then moves
  // past the end and stops the loop.
  while (at <= stdout_text.size()) {
    const std::size_t end = std::min(stdout_text.find('\n', at), stdout_text.size());
    const std::vector<std::string_view> words = split_at_unicode_space(stdout_text.substr(at, end - at));
    at = end + 1;
    std::size_t i = 0;
    // A whole-word match, so the rule "443/tcp" does not match a line for "8443/tcp".
    if (words.size() < 2 || words[i++] != rule) continue;
    if (words[i] == "(v6)") ++i;
    // The size is checked again because "(v6)" may have been the last word. "443/tcp (v6) ALLOW
    // Anywhere (v6)" passes here.
    if (i >= words.size() || words[i++] != "ALLOW") continue;
    if (i < words.size() && (words[i] == "OUT" || words[i] == "FWD")) continue;
    return true;
  }
  return false;
}

AdminApplyResult evaluate_admin_run(const AdminAction& action, const std::vector<AdminStep>& plan,
                                    const std::vector<StepOutput>& outputs, const platform::SecretText& password) {
  AdminApplyResult r;
  // Failure is the starting verdict; an outcome that no later check recognizes keeps it.
  r.status = RemoteActionStatus::failed;
  r.summary = i18n_translate("ssh.admin.failed");
  r.action_id = std::string(remote_command_name(action.id));
  const auto* install = std::get_if<AdminInstall>(&action.data);
  const auto* service = std::get_if<AdminService>(&action.data);
  const auto* port = std::get_if<AdminPort>(&action.data);
  if (install) r.arguments = install->packages;
  if (service) r.arguments = {service->name};
  if (port) r.arguments = {port_rule(*port)};

  // Each output's joined text in small letters, made once.
  std::vector<std::string> lower;
  lower.reserve(outputs.size());
  for (const StepOutput& o : outputs) {
    lower.push_back(lowered_joined_text(o.output));
    // Done for every output before judging, since the judgment can return early, for instance on a
    // timeout.
    if (sudo_refused_password(lower.back())) r.sudo_password_refused = true;
  }

  // Sets status and summary by reference and returns the excerpt. The order matters: timeout,
  // refused sudo, missing service and denied change each end the judgment before verification is
  // consulted.
  auto judge = [&]() -> std::string {
    for (const StepOutput& o : outputs) {
      if (!o.timed_out) continue;
      r.status = RemoteActionStatus::timeout;
      r.summary = i18n_translate("ssh.timeout");
      return admin_output_excerpt(outputs, password);
    }
    // A refused sudo shows first in the first prefixed step; the lookup
    // below would read its silence as a missing service.
    for (std::size_t i = 0; i < plan.size() && i < outputs.size(); ++i) {
      if (!has_sudo_prefix(plan[i].command)) continue;
      // Only the first prefixed step is examined here; if sudo accepted it, the search ends.
      if (!sudo_refused(lower[i])) break;
      r.status = RemoteActionStatus::permission_denied;
      r.summary = i18n_translate("ssh.admin.permission");
      return admin_output_excerpt({outputs[i]}, password);
    }
    if (const auto lookup = first_of_phase(plan, outputs.size(), "lookup")) {
      const RemoteCommandOutput& out = outputs[*lookup].output;
      const std::string_view state = trim_unicode_space(out.stdout);
      // Exit status 127 is the shell's "command not found", so a server without systemctl lands
      // here too.
      if (state.empty() || state == "not-found" || out.exit_status == 127u) {
        r.summary = i18n_translate("ssh.admin.service_missing");
        return admin_output_excerpt({outputs[*lookup]}, password);
      }
    }
    const std::optional<std::size_t> mutate = first_of_phase(plan, outputs.size(), "mutate");
    if (mutate && (contains(lower[*mutate], "permission denied") || sudo_refused(lower[*mutate]))) {
      r.status = RemoteActionStatus::permission_denied;
      r.summary = i18n_translate("ssh.admin.permission");
      return admin_output_excerpt(outputs, password);
    }
    std::vector<const StepOutput*> verify;
    for (std::size_t i = 0; i < plan.size() && i < outputs.size(); ++i)
      if (plan[i].phase == "verify") verify.push_back(&outputs[i]);
    bool success = false;
    if (install) {
      for (std::size_t k = 0; k < install->packages.size(); ++k) {
        // The phrase comes from dpkg's status line; a removed package with leftover configuration
        // reads "deinstall ok config-files" and fails. With three packages and two verify outputs,
        // the third counts as failed.
        const bool ok = k < verify.size() && (contains(verify[k]->output.stdout, "install ok installed") ||
                                              contains(verify[k]->output.stderr, "install ok installed"));
        (ok ? r.installed : r.failed).push_back(install->packages[k]);
      }
      success = r.failed.empty();
      if (!success && !r.installed.empty()) {
        r.status = RemoteActionStatus::partial;
        r.summary = i18n_translate("ssh.admin.partial");
      }
    } else if (service) {
      success = !verify.empty() && service_state_matches(kExpectedStates[service_index(action.id)], *verify.front());
    } else if (port) {
      const bool present = !verify.empty() && ufw_rule_present(port_rule(*port), verify.front()->output.stdout);
      // A closed port needs a verify output that lacks the rule; no output at all proves nothing
      // and stays a failure.
      success = port->open ? present : !present && !verify.empty();
    } else {
      // A refresh has no verify step, so the exit status of the change itself decides.
      success = mutate && outputs[*mutate].output.exit_status == 0u;
    }
    if (success) {
      r.status = RemoteActionStatus::success;
      r.summary = i18n_translate("ssh.admin.verified");
    }
    return admin_output_excerpt(outputs, password);
  };
  // Must run before the next two lines, which use the summary and status it sets.
  r.excerpt = judge();
  r.summary = mask_sudo_password(r.summary, password);
  r.verified = r.status == RemoteActionStatus::success;
  return r;
}

std::string lowered_joined_text(const RemoteCommandOutput& out) {
  std::string text;
  text.reserve(out.stdout.size() + 1 + out.stderr.size());
  text += out.stdout;
  text += ' ';
  text += out.stderr;
  lower_ascii_in_place(text);
  return text;
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences and the text's length are preserved.
void lower_ascii_in_place(std::string& text) {
  // An unconditional store lets the compiler run this over whole words.
  for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
}

std::string admin_apply_result_to_json(const AdminApplyResult& result) { return codec::to_compact(result); }

}  // namespace mvd
