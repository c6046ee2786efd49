/*
 * Parses and supplies the shell's built-in settings: version, development address, updater entry
 * and page policy. The parsers cut their text into parts from the outside in and return a message
 * at the first part that does not fit. The updater settings come from build constants and are
 * turned into JSON for the extension list, where ShellConfig::extension finds them by name.
 * content_security_policy works on its own, adding script hashes to a base policy.
 */
#include "config/shell_config.hpp"

#include <charconv>

#include "config/build_settings.hpp"

namespace mvd::config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

Result<std::uint64_t> version_number(std::string_view part, std::string_view what) {
  if (part.empty()) return fail(std::string(what) + " version number is empty");
  // A single "0" passes, "01" does not.
  if (part.size() > 1 && part[0] == '0') return fail(std::string(what) + " version number has a leading zero");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  // from_chars stops at the first character that is no digit, so the end must be checked too: "3x"
  // parses as 3 but is refused. A number too large for 64 bits gets the same message.
  if (ec != std::errc() || end != part.data() + part.size())
    return fail(std::string(what) + " version number is not a number");
  return value;
}

bool identifiers_ok(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  // The bound includes the text's size so that a trailing dot is seen: "rc." leaves an empty last
  // identifier and is refused.
  while (start <= text.size()) {
    std::size_t end = text.find('.', start);
    if (end == std::string_view::npos) end = text.size();
    if (end == start) return false;
    for (std::size_t i = start; i < end; ++i) {
      const char c = text[i];
      if (!(is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string SemVer::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off before the pre-release because it may itself contain "-".
  // "1.2.3-rc.1+b-7" gives build "b-7", then pre-release "rc.1" and core "1.2.3"; looking for the
  // dash first would put the "+" inside the pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (!identifiers_ok(v.build)) return fail("invalid build metadata");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (!identifiers_ok(v.pre)) return fail("invalid pre-release");
  }
  const auto first = core.find('.');
  const auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos ||
      core.find('.', second + 1) != std::string_view::npos)
    return fail("expected MAJOR.MINOR.PATCH");
  v.major = TRY(version_number(core.substr(0, first), "major"));
  v.minor = TRY(version_number(core.substr(first + 1, second - first - 1), "minor"));
  v.patch = TRY(version_number(core.substr(second + 1), "patch"));
  return v;
}

Result<HttpUrl> parse_http_url(std::string_view text) {
  HttpUrl url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail("relative URL without a base");
  url.scheme = std::string(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return fail("not an http or https address");
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find('/');
  // Without a slash, slash is npos and the whole rest is the authority; the path then becomes "/".
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // Parsed into a wider type so that the range can be checked before the cast: 70000 would
    // otherwise wrap to 4464.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
      return fail("invalid port number");
    url.port = static_cast<std::uint16_t>(value);
    authority = authority.substr(0, colon);
  } else {
    url.port = url.scheme == "https" ? 443 : 80;
  }
  if (authority.empty()) return fail("empty host");
  // The authority runs up to the first "/", so a query or fragment directly after the host ends up
  // here and is refused, as is a user name before "@".
  for (char c : authority)
    if (c == '@' || c == ' ' || c == '?' || c == '#') return fail("invalid host");
  url.host = std::string(authority);
  return url;
}

json::Value UpdaterSettings::to_json() const {
  // With no endpoints the entry is still written, as an empty array.
  json::Array list;
  for (const auto& e : endpoints) list.push_back(json::Value(e));
  json::Object windows;
  windows.set("install_mode", json::Value(windows_install_mode));
  json::Object o;
  o.set("endpoints", json::Value(std::move(list)));
  o.set("pubkey", json::Value(pubkey));
  o.set("signed_version_required", json::Value(signed_version_required));
  o.set("windows", json::Value(std::move(windows)));
  return json::Value(std::move(o));
}

UpdaterSettings builtin_updater_settings() {
  UpdaterSettings s;
  const std::string_view host = build_settings::kUpdateHost;
  if (!host.empty()) s.endpoints.push_back("https://" + std::string(host) + std::string(UpdaterSettings::kEndpointPath));
  s.pubkey = std::string(build_settings::kUpdaterPublicKey);
  return s;
}

// The pointer leads into the windows vector, so adding or removing windows may invalidate it. With
// duplicate labels the first wins.
const WindowSettings* ShellConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

const json::Value* ShellConfig::extension(std::string_view name) const {
  for (const auto& [key, value] : extensions)
    if (key == name) return &value;
  return nullptr;
}

std::string content_security_policy(std::string_view base, const std::vector<std::string_view>& script_hashes) {
  // 'self' is needed because a script-src directive replaces default-src for scripts; without it
  // the page's own script files would be blocked.
  std::string sources = "'self'";
  for (std::string_view h : script_hashes) {
    if (h.empty()) continue;
    sources += ' ';
    sources.append(h);
  }
  std::string policy;
  bool placed = false;
  std::size_t start = 0;
  while (start < base.size()) {
    std::size_t end = base.find(';', start);
    if (end == std::string_view::npos) end = base.size();
    std::string_view directive = base.substr(start, end - start);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    if (!directive.empty()) {
      if (!policy.empty()) policy += "; ";
      // The trailing space keeps longer names such as "script-src-elem" from matching. An existing
      // directive keeps its own sources and gains only the hashes: substr(6) drops the six
      // characters of 'self' and leaves the space before the first hash.
      if (directive.starts_with("script-src ") || directive == "script-src") {
        policy += std::string(directive) + (sources.size() > 6 ? sources.substr(6) : "");
        placed = true;
      } else {
        policy.append(directive);
      }
    }
    start = end + 1;
  }
  // A base without script-src, such as kSecurityPolicy, gets one at the end. An empty base with no
  // hashes gives just "script-src 'self'".
  if (!placed) policy += (policy.empty() ? "" : "; ") + std::string("script-src ") + sources;
  return policy;
}

}  // namespace mvd::config
