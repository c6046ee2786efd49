#include "remote/admin/docker_results.hpp"

#include <string.h>

#include <algorithm>
#include <array>

#include "app/message_catalog.hpp"
#include "app/trace_log.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

// glibc's memmem: the failure checks search every output at the cap.
bool contains(std::string_view text, std::string_view part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

std::string joined_text(const RemoteCommandOutput& out) {
  std::string text;
  text.reserve(out.stdout.size() + 1 + out.stderr.size());
  text += out.stdout;
  text += ' ';
  text += out.stderr;
  return text;
}

// Calls f(line) for each piece between line feeds; a last piece without a
// line feed is a line too.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (!f(text.substr(at, end - at))) return;
    at = end + 1;
  }
}

// The "=" keys first, then the YAML spellings: the config step prints the
// interpolated file as YAML ("POSTGRES_PASSWORD: hunter2").
constexpr std::array<std::string_view, 13> kSecretKeys{
    "password=", "secret=", "token=", "api_key=", "apikey=", "authorization=", "bearer ",
    "password:", "secret:", "token:", "api_key:", "apikey:", "authorization:",
};

// mask_secret_lines, stopping once `enough` bytes are out after a whole
// line: what follows cannot change the front. `*early` tells whether some
// line was left unread (a text made longer then masks to the same front).
std::string mask_secret_lines_upto(std::string_view text, std::size_t enough, bool* early = nullptr) {
  std::string out;
  if (early) *early = false;
  // A line feed at the very end starts no further line.
  const bool closed = text.ends_with('\n');
  if (closed) text.remove_suffix(1);
  const char* const last = text.data() + text.size();
  for_each_line(text, [&](std::string_view line) {
    // A carriage return goes with the line feed after it.
    if (line.ends_with('\r') && (closed || line.data() + line.size() != last)) line.remove_suffix(1);
    if (!out.empty()) out += '\n';
    const std::string lower = platform::ascii_lower(line);
    std::size_t best = std::string::npos, best_len = 0;
    for (std::string_view key : kSecretKeys) {
      const std::size_t hit = lower.find(key);
      if (hit < best) {
        best = hit;
        best_len = key.size();
      }
    }
    if (best == std::string::npos) {
      out += line;
    } else {
      out += line.substr(0, best + best_len);
      out += kMaskedSecret;
    }
    if (out.size() < enough) return true;
    if (early) *early = line.data() + line.size() < last;
    return false;
  });
  return out;
}

// The excerpt E: every joined text, blank-separated, masked, 400
// characters. Joined output by output until the masked front is settled.
std::string run_excerpt(const std::vector<StepOutput>& outputs) {
  constexpr std::size_t kEnough = kDockerExcerptChars * 4;  // a character is at most 4 bytes
  std::string joined, masked;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += outputs[i].output.stdout;
    joined += ' ';
    joined += outputs[i].output.stderr;
    bool early = false;
    masked = mask_secret_lines_upto(joined, kEnough, &early);
    if (early) break;
  }
  return truncate_chars(masked, kDockerExcerptChars);
}

bool valid_variable_name(std::string_view name) {
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::vector<ComposePort> ports_of_column(std::string_view column) {
  std::vector<ComposePort> ports;
  std::size_t at = 0;
  for (int piece = 0; piece < 8 && at <= column.size(); ++piece) {
    const std::size_t comma = std::min(column.find(',', at), column.size());
    if (auto port = parse_compose_port(column.substr(at, comma - at))) ports.push_back(std::move(*port));
    at = comma + 1;
  }
  return ports;
}

}  // namespace

std::optional<ComposePort> parse_compose_port(std::string_view piece) {
  piece = trim_unicode_space(piece);
  const std::size_t arrow = piece.find("->");
  if (arrow == std::string_view::npos) return std::nullopt;
  const std::string_view published = trim_unicode_space(piece.substr(0, arrow));
  std::string_view inside = piece.substr(arrow + 2);
  inside = trim_unicode_space(inside.substr(0, inside.find('/')));
  if (published.empty() || inside.empty()) return std::nullopt;
  return ComposePort{std::string(inside), std::string(published)};
}

std::vector<ComposeService> parse_compose_ps(std::string_view listing) {
  std::vector<ComposeService> services;
  for_each_line(listing, [&](std::string_view raw) {
    const std::string_view line = trim_unicode_space(raw);
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (parts.size() < 6) {
      const std::size_t sep = line.find("@@", at);
      parts.push_back(line.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
      if (sep == std::string_view::npos) break;
      at = sep + 2;
    }
    if (parts.size() < 6 || parts[0].empty() || contains(parts[0], " ")) return true;
    // Parts after the sixth are dropped: the sixth ends at the next "@@".
    services.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), std::string(parts[3]),
                        ports_of_column(parts[4]), std::string(parts[5])});
    return services.size() < kComposeServiceLimit;
  });
  return services;
}

std::vector<std::string> parse_missing_variables(std::string_view text) {
  constexpr std::string_view kMarker = "variable \"";
  std::vector<std::string> names;
  for_each_line(text, [&](std::string_view line) {
    const std::size_t mark = line.find(kMarker);
    if (mark == std::string_view::npos) return true;
    const std::string_view after = line.substr(mark + kMarker.size());
    const std::size_t quote = after.find('"');
    if (quote == std::string_view::npos) return true;
    const std::string_view name = after.substr(0, quote);
    if (valid_variable_name(name) && std::find(names.begin(), names.end(), name) == names.end())
      names.emplace_back(name);
    return true;
  });
  return names;
}

ComposeJudgement judge_compose_services(const std::vector<ComposeService>& current) {
  using S = RemoteActionStatus;
  if (current.empty()) return {S::failed, {}};
  for (const ComposeService& s : current)
    if (s.health == "unhealthy") return {S::failed, "ssh.docker.unhealthy"};
  for (const ComposeService& s : current)
    if (s.state == "dead" || s.state == "exited") return {S::failed, "ssh.docker.exited"};
  const bool all_well = std::all_of(current.begin(), current.end(), [](const ComposeService& s) {
    return s.state == "running" && (s.health.empty() || s.health == "healthy");
  });
  if (all_well) return {S::success, "ssh.admin.verified"};
  return {S::partial, "ssh.admin.partial"};
}

std::string mask_secret_lines(std::string_view text) { return mask_secret_lines_upto(text, std::string::npos); }

DockerActionResult build_docker_result(const DockerAction& action, const std::vector<DockerStep>& plan,
                                       const std::vector<StepOutput>& outputs) {
  using S = RemoteActionStatus;
  DockerActionResult r;
  r.status = S::failed;
  r.summary = i18n_translate("ssh.admin.failed");
  r.os_firewall = i18n_translate("ssh.docker.firewall_separate");
  r.action_id = std::string(action.id);
  r.rollback = i18n_translate("ssh.docker.no_rollback");
  auto decide = [&](S status, std::string_view key) {
    r.status = status;
    r.summary = i18n_translate(key);
  };
  const std::size_t pairs = std::min(plan.size(), outputs.size());
  auto phase_of = [&](std::size_t i) -> std::string_view { return i < plan.size() ? plan[i].phase : ""; };

  if (std::any_of(outputs.begin(), outputs.end(), [](const StepOutput& o) { return o.timed_out; })) {
    decide(S::timeout, "ssh.timeout");
    r.excerpt = run_excerpt(outputs);
    return r;
  }

  // The texts the failure checks read, in small letters. The logs step's
  // standard output is the application's own text ("404 Not Found" is an
  // ordinary line there), so only its standard error counts.
  std::vector<std::string> scanned;
  scanned.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const RemoteCommandOutput& out = outputs[i].output;
    if (phase_of(i) == "logs") {
      scanned.push_back(out.stderr);
      lower_ascii_in_place(scanned.back());
    } else {
      scanned.push_back(lowered_joined_text(out));
    }
  }
  auto any_scanned = [&](std::initializer_list<std::string_view> parts) {
    return std::any_of(scanned.begin(), scanned.end(), [&](const std::string& text) {
      return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return contains(text, p); });
    });
  };
  const bool missing_program =
      std::any_of(outputs.begin(), outputs.end(), [](const StepOutput& o) { return o.output.exit_status == 127u; });
  if (missing_program || any_scanned({"not found"})) {
    decide(S::unavailable, "ssh.docker.absent");
    return r;
  }
  if (any_scanned({"cannot connect to the docker daemon", "is the docker daemon running"})) {
    decide(S::unavailable, "ssh.docker.daemon");
    return r;
  }
  if (any_scanned({"permission denied"})) {
    decide(S::permission_denied, "ssh.admin.permission");
    r.excerpt = run_excerpt(outputs);
    return r;
  }

  for (std::size_t i = 0; i < pairs; ++i) {
    if (plan[i].phase != "validate") continue;
    const RemoteCommandOutput& out = outputs[i].output;
    r.missing_variables = parse_missing_variables(joined_text(out));
    if (out.exit_status != 0u) {
      decide(S::failed, "ssh.docker.invalid");
      for (std::size_t k = 0; k < r.missing_variables.size(); ++k)
        r.excerpt += (k ? ", " : "") + r.missing_variables[k];
      return r;
    }
    break;
  }

  auto listing_of = [&](std::string_view phase) {
    for (std::size_t i = 0; i < pairs; ++i)
      if (plan[i].phase == phase) return parse_compose_ps(outputs[i].output.stdout);
    return std::vector<ComposeService>{};
  };
  r.prior = listing_of("prior");
  r.current = listing_of("verify");
  r.services = r.current.empty() ? r.prior : r.current;
  for (const ComposeService& s : r.services)
    for (const ComposePort& p : s.ports)
      if (r.ports.size() < kComposePortLimit) r.ports.push_back(p);

  for (std::size_t i = 0; i < pairs; ++i) {
    if (plan[i].phase != "logs") continue;
    const RemoteCommandOutput& out = outputs[i].output;
    r.logs = mask_secret_lines(truncate_chars(out.stdout + out.stderr, kDockerLogsChars));
    r.excerpt = truncate_chars(r.logs, kDockerExcerptChars);
    decide(S::success, "ssh.admin.verified");
    return r;
  }

  if (action.id == "docker_status") {
    decide(S::success, "ssh.admin.verified");
  } else if (action.id == "docker_validate") {
    decide(S::success, "ssh.docker.valid");
  } else {
    const ComposeJudgement j = judge_compose_services(r.current);
    r.status = j.status;
    if (!j.summary_key.empty()) r.summary = i18n_translate(j.summary_key);
    r.excerpt = run_excerpt(outputs);
  }
  return r;
}

std::string docker_result_to_json(const DockerActionResult& result) { return codec::to_compact(result); }

}  // namespace mvd
