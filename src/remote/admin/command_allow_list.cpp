/*
 * Decides which command lines may be sent to a server, and handles the sudo prefix and password
 * around them. remote_command_allowed accepts a line only if it equals a known text or fits a
 * known form whose variable part passes its own rule; whatever matches nothing is refused.
 * sudo_wrap puts a line through that test after adding the prefix, and check_mutation_steps
 * repeats it for a complete plan. The Docker and proxy tests can also be called alone, on lines
 * without a sudo prefix. All functions here are stateless.
 */
#include "remote/admin/command_allow_list.hpp"

#include <array>

#include "app/message_catalog.hpp"
#include "remote/admin/admin_requests.hpp"
#include "remote/admin/docker_requests.hpp"
#include "remote/admin/proxy_requests.hpp"

namespace mvd {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Removes `prefix` from the front of `text` when it is there.
bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// Compares whole lines, so an inspection command with anything added to it does not match.
bool is_inspection_line(std::string_view line) {
  for (RemoteCommandId id = 0; id < kInspectionCommandCount; ++id)
    if (remote_command_text(id) == line) return true;
  return false;
}

// What follows the install form: names split at every single blank, each
// one valid (two blanks, or one at the end, make an empty, refused name).
bool valid_package_names(std::string_view names) {
  if (names.empty()) return false;
  while (true) {
    const std::size_t blank = names.find(' ');
    // For the last name blank is npos, and substr then takes all that is left.
    if (!is_valid_package_name(names.substr(0, blank))) return false;
    if (blank == std::string_view::npos) return true;
    names.remove_prefix(blank + 1);
  }
}

// "80/tcp": a port, "/", exactly "tcp" or "udp", no blank.
bool valid_ufw_rule(std::string_view rule) {
  if (contains(rule, " ")) return false;
  const std::size_t slash = rule.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view protocol = rule.substr(slash + 1);
  return parse_port_number(rule.substr(0, slash)) && (protocol == "tcp" || protocol == "udp");
}

// A hostname as the hostname rule leaves it: the line holds it unchanged.
bool normalised_hostname(std::string_view name) {
  const Result<std::string> checked = validate_proxy_hostname(name);
  return checked.ok() && *checked == name;
}

// 1 to 500, an optional "+", digits only.
bool valid_log_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the value small: it is at most 500 before the next
    // multiplication, so a long run of digits cannot overflow.
    if (value > 500) return false;
  }
  return value >= 1;
}

// Each form includes its trailing blank, so what remains after it is exactly the name. No form is
// the beginning of another, so their order does not matter.
constexpr std::array<std::string_view, 8> kServiceForms{
    "systemctl start -- ",      "systemctl stop -- ",
    "systemctl restart -- ",    "systemctl enable -- ",
    "systemctl disable -- ",    "systemctl is-active -- ",
    "systemctl is-enabled -- ", "systemctl show -p LoadState --value -- ",
};

// Matched as whole lines. "systemctl reload" is absent from kServiceForms, so a reload is possible
// for nginx and caddy alone.
constexpr std::array<std::string_view, 7> kFixedProxyLines{
    "nginx -t",
    "nginx -T",
    "systemctl reload -- nginx",
    "systemctl reload -- caddy",
    "systemctl is-active -- nginx",
    "systemctl is-active -- caddy",
    "caddy validate --config /etc/caddy/Caddyfile",
};

}  // namespace

// Root needs no prefix, and none has no sudo to call; both give an empty view, and the line stays
// bare.
std::string_view sudo_prefix(SudoMode mode) {
  switch (mode) {
    case SudoMode::non_interactive:
      return kSudoNonInteractivePrefix;
    case SudoMode::password:
      return kSudoPasswordPrefix;
    case SudoMode::root:
    case SudoMode::none:
      break;
  }
  return {};
}

// Accepts 1 to 65535, with an optional "+" and leading zeros: "080" gives 80. The bound is tested
// at each digit, so the value never exceeds 655359 and fits in 32 bits.
std::optional<std::uint16_t> parse_port_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Inspection lines are compared first and in full, because one of them may itself begin with sudo.
// For the rest, one sudo prefix is taken off and the remainder must fit a form.
bool remote_command_allowed(std::string_view line) {
  if (is_inspection_line(line)) return true;
  std::string_view rest = line;
  // The result is ignored on purpose: a line without either prefix is the form used when logged in
  // as root.
  if (!take_prefix(rest, kSudoPasswordPrefix)) take_prefix(rest, kSudoNonInteractivePrefix);

  if (rest == "ufw status") return true;
  // take_prefix shortens the view it is given, so each form works on its own copy and rest stays
  // whole for the next one.
  std::string_view apt = rest;
  if (take_prefix(apt, kAptNoninteractive)) {
    if (apt == "apt-get update") return true;
    if (take_prefix(apt, "apt-get install --yes -- ")) return valid_package_names(apt);
  }
  for (std::string_view form : kServiceForms) {
    std::string_view name = rest;
    // Once a form matches, its verdict is final; a bad name is not tried against the later forms.
    if (take_prefix(name, form)) return is_valid_service_name(name) && !contains(name, " ");
  }
  std::string_view package = rest;
  if (take_prefix(package, "dpkg -s ")) return is_valid_package_name(package) && !contains(package, " ");
  std::string_view rule = rest;
  // The second prefix is tried only when the first left rule unchanged. "ufw delete allow 80/tcp"
  // leaves "80/tcp".
  if (take_prefix(rule, "ufw allow ") || take_prefix(rule, "ufw delete allow ")) return valid_ufw_rule(rule);

  return docker_command_allowed(rest) || is_allowed_proxy_command(rest);
}

bool docker_command_allowed(std::string_view line) {
  // Searched for in the whole line, the path included, so a file under "/srv/prune/" is refused
  // too. The blank in " -v" matters: "/srv/app-v2/compose.yml" is not caught by it.
  constexpr std::array<std::string_view, 14> kRefused{
      " -v", "--rmi", "--volumes", "--remove-orphans", "--build", "--force-recreate", "prune",
      "docker run", "docker exec", "&&", ";", "|", "$", "\n",
  };
  for (std::string_view part : kRefused)
    if (contains(line, part)) return false;
  if (!take_prefix(line, "docker compose -f ")) return false;
  // The path ends at the first blank, so a path containing one cannot be expressed in this form.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return false;
  const std::string_view path = line.substr(0, blank);
  std::string_view subcommand = line.substr(blank + 1);
  if (path.empty() || path.front() != '/' || !is_valid_compose_path(path)) return false;

  // Compared as complete subcommands, so "up -d" matches but "up -d web" does not.
  constexpr std::array<std::string_view, 7> kFixed{"pull", "stop", "down", "build", "up -d", "config", "restart"};
  for (std::string_view fixed : kFixed)
    if (subcommand == fixed) return true;
  if (subcommand == docker_status_subcommand()) return true;
  if (!take_prefix(subcommand, "logs --no-color --tail ")) return false;
  // "200 web" splits into the count "200" and the service "web". With no blank, the whole rest is
  // the count and no service is checked.
  const std::size_t after_count = subcommand.find(' ');
  if (!valid_log_count(subcommand.substr(0, after_count))) return false;
  if (after_count == std::string_view::npos) return true;
  return is_valid_compose_service(subcommand.substr(after_count + 1));
}

// The name must be the managed directory, "/mvd-", a hostname and the suffix belonging to that
// directory, so a ".caddy" file in the nginx directory fails. For "/mvd-example.com.conf" the part
// checked as a hostname is "example.com".
bool is_managed_fragment_path(std::string_view path) {
  if (contains(path, "..")) return false;
  struct Form {
    std::string_view dir;
    std::string_view suffix;
  };
  for (const Form form : {Form{kNginxManagedDir, ".conf"}, Form{kCaddyManagedDir, ".caddy"}}) {
    std::string_view name = path;
    if (!take_prefix(name, form.dir) || !take_prefix(name, "/mvd-") || !name.ends_with(form.suffix)) continue;
    name.remove_suffix(form.suffix.size());
    if (normalised_hostname(name)) return true;
  }
  return false;
}

bool is_allowed_proxy_command(std::string_view line) {
  // These parts are refused wherever they occur, so even a hostname such as "app443.example.com"
  // is turned down.
  constexpr std::array<std::string_view, 8> kRefused{"certbot", "443", "https://", "sh -c", "bash -c", "|", ";", "&&"};
  for (std::string_view part : kRefused)
    if (contains(line, part)) return false;
  for (std::string_view fixed : kFixedProxyLines)
    if (line == fixed) return true;
  std::string_view rest = line;
  if (take_prefix(rest, "caddy validate --config "))
    return rest.starts_with(kCaddyManagedDir) && rest.ends_with(".caddy") && is_managed_fragment_path(rest);
  rest = line;
  if (take_prefix(rest, "curl -sS -o /dev/null -D - --max-time 10 --header Host:")) {
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos) return false;
    // The remainder, its blank included, must equal the loopback address, so neither another
    // target nor a further option can follow the hostname.
    return normalised_hostname(rest.substr(0, blank)) && rest.substr(blank) == " http://127.0.0.1/";
  }
  return false;
}

// The order is the rule: root wins over everything, and a password is asked for only when sudo
// does not work without one.
SudoMode sudo_mode_from_status(const SudoStatus& status) {
  if (status.root) return SudoMode::root;
  if (status.noninteractive_allowed) return SudoMode::non_interactive;
  if (status.available || status.password_required) return SudoMode::password;
  return SudoMode::none;
}

// The test runs on the finished line, prefix included, so a caller never receives text that the
// allow list would reject.
Result<std::string> sudo_wrap(SudoMode mode, std::string_view line) {
  std::string wrapped(sudo_prefix(mode));
  wrapped += line;
  if (!remote_command_allowed(wrapped)) return Error(i18n_translate("ssh.shell_unavailable"));
  return wrapped;
}

Result<void> check_mutation_steps(const std::vector<MutationStep>& steps, const platform::SecretText& password) {
  const Error refusal(i18n_translate("ssh.shell_unavailable"));
  if (steps.empty() || steps.size() > kMutationStepLimit) return refusal;
  for (const MutationStep& step : steps) {
    if (!remote_command_allowed(step.command)) return refusal;
    // Without this prefix, the password on standard input would reach the command itself instead
    // of sudo.
    if (step.needs_password && !step.command.starts_with(kSudoPasswordPrefix)) return refusal;
    // The empty test is needed because an empty string is found in every text, which would refuse
    // every step.
    if (!password.empty() && contains(step.command, password.view())) return refusal;
  }
  return {};
}

std::string mask_sudo_password(std::string_view text, const platform::SecretText& password) {
  const std::string_view secret = password.view();
  // An empty secret would be found at the same position forever, and the loop below would never
  // end.
  if (secret.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    const std::size_t hit = text.find(secret, at);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(at, hit - at));
    out.append(kMaskedSecret);
    // The search resumes after the secret in the original text, so the mask just written is never
    // searched. With the secret "ab", "xabab" becomes "x" and two masks.
    at = hit + secret.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace mvd
