/*
 * Refuses doubtful text instead of repairing it: apart from the trimming of outer space, an
 * accepted path or name comes back as it was given. Paths and repository names are cut at "/" and
 * each piece must pass the same segment rule, so a change to that rule affects both. The redirect
 * check ends in the URL check, so a redirect target meets the same demands as a configured
 * endpoint.
 */
#include "models/catalog/catalog_source_checks.hpp"

#include "net/url.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::size_t kMaxSegment = 96;
constexpr std::size_t kMaxPath = 240;

bool is_segment_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool ends_with_gguf(std::string_view segment) {
  constexpr std::string_view suffix = ".gguf";
  return segment.size() >= suffix.size() &&
         platform::ascii_iequal(segment.substr(segment.size() - suffix.size()), suffix);
}

Error source_error() { return Error("catalog source"); }

}  // namespace

bool is_safe_catalog_segment(std::string_view text) {
  if (text.empty() || text.size() > kMaxSegment) return false;
  // This refuses "." and ".." as whole segments, and hidden names; the next test catches two dots
  // further in, as in "a..b".
  if (text.front() == '.' || text.back() == '.') return false;
  if (text.find("..") != std::string_view::npos) return false;
  for (char c : text)
    if (!is_segment_char(c)) return false;
  return true;
}

Result<std::string> validate_catalog_file_path(std::string_view text) {
  const std::string_view path = trim_unicode_space(text);
  if (path.empty() || path.size() > kMaxPath) return source_error();
  if (path.find_first_of("\\:") != std::string_view::npos) return source_error();
  std::string_view last;
  std::size_t start = 0;
  // Empty pieces are segments too, so a leading, doubled or trailing slash fails: "a//m.gguf"
  // gives "a", then "", which is refused.
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (!is_safe_catalog_segment(segment)) return source_error();
    last = segment;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!ends_with_gguf(last)) return source_error();
  return std::string(path);
}

Result<std::string> validate_catalog_repository(std::string_view text) {
  const std::string_view name = trim_unicode_space(text);
  const std::size_t slash = name.find('/');
  const std::string_view owner = name.substr(0, slash);
  // Without a slash the owner is the whole text and the repo stays empty, which the segment rule
  // refuses. For "a/b/c" the repo is "b/c", caught by the slash test below.
  const std::string_view repo = slash == std::string_view::npos ? std::string_view{} : name.substr(slash + 1);
  if (repo.find('/') != std::string_view::npos) return source_error();
  if (!is_safe_catalog_segment(owner) || !is_safe_catalog_segment(repo)) return source_error();
  return std::string(owner) + "/" + std::string(repo);
}

Result<void> validate_catalog_url(std::string_view text) {
  auto url = net::parse_url(text);
  if (!url) return Error("catalog");
  if (url->scheme != "https" || url->has_credentials()) return Error("catalog");
  if (url->host_kind == net::HostKind::None) return Error("catalog");
  const std::string host = platform::ascii_lower(url->host);
  if (host.empty() || host == "localhost" || host == "127.0.0.1" || host == "[::1]") return Error("catalog");
  return {};
}

bool catalog_redirect_allowed(std::string_view from, std::string_view to) {
  auto a = net::parse_url(from);
  auto b = net::parse_url(to);
  if (!a || !b) return false;
  if (a->scheme != b->scheme) return false;
  const bool a_host = a->host_kind != net::HostKind::None;
  const bool b_host = b->host_kind != net::HostKind::None;
  // Two URLs that both lack a host pass this line, but validate_catalog_url then refuses the
  // target.
  if (a_host != b_host || (a_host && a->host != b->host)) return false;
  return validate_catalog_url(to).ok();
}

}  // namespace mvd
