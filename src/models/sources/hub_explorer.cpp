/*
 * Turns a search text or a repository name into one GET on the hub, and the JSON array that comes
 * back into rows. Both requests take the same path: check the input before any network use, build
 * the URL from the checked text, fetch through one shared function, then collect. A listed element
 * that does not fit is skipped without failing the rest. A failed fetch gives a fixed French
 * sentence, followed by its cause when one is known. No function here keeps state between calls.
 */
#include "models/sources/hub_explorer.hpp"

#include <algorithm>
#include <cstdio>

#include "models/catalog/catalog_source_checks.hpp"
#include "models/sources/download_plan.hpp"
#include "net/http.hpp"
#include "platform/ascii_text.hpp"
#include "records/json/parse.hpp"
#include "records/unicode_space.hpp"

namespace mvd::models {
namespace {

constexpr std::string_view kQueryInvalid = "Recherche invalide.";
constexpr std::string_view kQueryUnavailable = "Recherche indisponible.";
constexpr std::string_view kRepoInvalid = "Dépôt invalide.";
constexpr std::string_view kRepoUnavailable = "Dépôt indisponible.";
constexpr std::string_view kNotTested = "Non testé";

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
// One character set serves both check_hub_query and encode_hub_query, so in a checked query only
// spaces are left to escape. Widening it also lets the new character into the URL unescaped: "&"
// or "#" would then end the search parameter early.
bool is_plain(char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '_'; }

bool ends_with_gguf(std::string_view text) { return platform::ascii_lower(text).ends_with(".gguf"); }

// The answer's body as one JSON array; else why not: the failed exchange
// in the network failure texts (which name the hub's host), a refused
// status, or "" for a redirect off the hub, a body past the cap or not an
// array.
Result<json::Array> fetch_array(const std::string& url, std::chrono::milliseconds total_timeout) {
  net::HttpRequest request;
  request.url = url;
  request.total_timeout = total_timeout;
  request.body_cap = kHubAnswerCap;
  request.redirect_policy = download_redirect_policy;
  // A request that cannot be pinned is not sent; its error becomes the cause that the caller
  // appends.
  if (auto pinned = pin_hub_request(request); !pinned.ok()) return std::move(pinned).error();
  auto answer = net::http_request(request);
  if (!answer.ok()) {
    const auto kind = answer.error().kind;
    const bool exchange = kind != net::HttpFailure::Redirect && kind != net::HttpFailure::TooLarge && kind != net::HttpFailure::Cancelled;
    return Error(exchange ? answer.message() : std::string());
  }
  // The body is tried before the status is looked at, so the status only explains a body that is
  // not an array: an object sent with 404 gives the "HTTP 404" text, the same object sent with 200
  // gives the empty cause.
  auto value = json::parse(answer->body);
  if (value.ok() && value->is_array()) return value->as_array();
  if (answer->status >= 400) return Error(net::http_status_failure_text(url, "HTTP " + answer->status_text));
  return Error(std::string());
}

// "…indisponible." then why, when known; the cause's own technical details
// stay on their line beneath.
Error unavailable(std::string_view what, const std::string& cause) {
  return Error(cause.empty() ? std::string(what) : std::string(what) + " " + cause);
}

}  // namespace

Result<std::string> check_hub_query(std::string_view text) {
  const std::string_view q = trim_white_space(text);
  // The length is in bytes and is taken after trimming. Only ASCII passes the loop below, so for
  // an accepted text it is also 80 characters.
  if (q.empty() || q.size() > 80) return Error(std::string(kQueryInvalid));
  if (q.find("://") != std::string_view::npos || q.find('\\') != std::string_view::npos)
    return Error(std::string(kQueryInvalid));
  for (const char c : q)
    if (!is_plain(c) && c != ' ') return Error(std::string(kQueryInvalid));
  return std::string(q);
}

std::string encode_hub_query(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (is_plain(c)) {
      out += c;
    } else {
      // Room for "%", two digits and the closing NUL. The cast matters where char is signed: byte
      // C3 would otherwise widen to FFFFFFC3 and be cut short in the buffer. A space gives "%20".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

Result<HubPair> check_hub_pair(std::string_view repository, std::string_view file) {
  const std::string_view repo = trim_white_space(repository);
  const std::string_view name = trim_white_space(file);
  const auto invalid = [] { return Error(std::string(kRepoInvalid)); };
  if (repo.empty() || name.empty()) return invalid();
  if (repo.find("://") != std::string_view::npos || name.find("://") != std::string_view::npos) return invalid();
  // Only the repository is refused for an inner space; a file name may hold one.
  if (repo.find(' ') != std::string_view::npos) return invalid();
  if (!ends_with_gguf(name)) return invalid();
  const auto slash = repo.find('/');
  // Exactly one slash with text on both sides: "owner/name" passes, while "name", "/name",
  // "owner/" and "a/b/c" are refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size() ||
      repo.find('/', slash + 1) != std::string_view::npos)
    return invalid();
  // The repository goes into a URL path: only the catalog's safe segments,
  // so that nothing in it changes the path or the query the hub receives.
  if (!validate_catalog_repository(repo).ok()) return invalid();
  return HubPair{std::string(repo), std::string(name)};
}

std::optional<HubRepository> hub_repository_from_json(const json::Value& element) {
  if (!element.is_object()) return std::nullopt;
  const json::Value* id = element.get("id");
  if (!id || !id->is_string()) return std::nullopt;
  // The file name is a placeholder that satisfies the other half of the check. An id is listed
  // only if it passes the test hf_repo_files applies, so a row shown can also be asked for its
  // files.
  if (!check_hub_pair(id->as_string(), "model.gguf").ok()) return std::nullopt;
  const json::Value* tag = element.get("pipeline_tag");
  // A missing tag, or one that is not a string, counts as "text".
  const bool vision =
      tag && tag->is_string() && (tag->as_string() == "image-to-text" || tag->as_string() == "image-text-to-text");
  return HubRepository{id->as_string(), vision ? "vision" : "text", std::string(kNotTested)};
}

std::vector<HubRepository> collect_hub_repositories(const json::Array& answer) {
  std::vector<HubRepository> rows;
  for (const auto& element : answer)
    if (auto row = hub_repository_from_json(element)) rows.push_back(std::move(*row));
  return rows;
}

std::vector<HubFile> collect_hub_files(const json::Array& answer) {
  std::vector<HubFile> rows;
  for (const auto& element : answer) {
    if (!element.is_object()) continue;
    const json::Value* path = element.get("path");
    if (!path || !path->is_string()) continue;
    const std::string& text = path->as_string();
    if (!ends_with_gguf(text) || text.find("://") != std::string::npos || text.find('\\') != std::string::npos)
      continue;
    const json::Value* size = element.get("size");
    // A size that is absent or not an unsigned 64-bit number becomes 0, so such a file stays in
    // the list and sorts ahead of those with a known size.
    const std::uint64_t bytes = size && size->is_number() && size->as_number().is_u64() ? size->as_number().u64() : 0;
    rows.push_back(HubFile{text, bytes});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const HubFile& a, const HubFile& b) { return a.bytes < b.bytes; });
  return rows;
}

Result<std::vector<HubRepository>> hf_explore(std::string_view base_url, std::string_view query,
                                              std::chrono::milliseconds total_timeout) {
  auto q = check_hub_query(query);
  if (!q.ok()) return std::move(q).error();
  const std::string base = TRY(hub_base_prefix(base_url));
  // The query must be in its escaped form here: "qwen vl" becomes "search=qwen%20vl", and the two
  // fixed parameters after it stay separate.
  const std::string url = base + "/api/models?search=" + encode_hub_query(*q) + "&filter=gguf&limit=12";
  const auto answer = fetch_array(url, total_timeout);
  if (!answer.ok()) return unavailable(kQueryUnavailable, answer.message());
  return collect_hub_repositories(*answer);
}

Result<std::vector<HubFile>> hf_repo_files(std::string_view base_url, std::string_view repository,
                                           std::chrono::milliseconds total_timeout) {
  // Only the repository half of the pair is used below; "model.gguf" is there to pass the file
  // check.
  auto pair = check_hub_pair(repository, "model.gguf");
  if (!pair.ok()) return std::move(pair).error();
  const std::string base = TRY(hub_base_prefix(base_url));
  // The repository goes in unescaped, which relies on check_hub_pair having refused anything but
  // two catalog segments. The trimmed copy is used, not the caller's text.
  const std::string url = base + "/api/models/" + pair->repository + "/tree/main";
  const auto answer = fetch_array(url, total_timeout);
  if (!answer.ok()) return unavailable(kRepoUnavailable, answer.message());
  return collect_hub_files(*answer);
}

std::vector<HubRepository> hf_recommended() {
  std::vector<HubRepository> rows;
  // With no hub answer to read a tag from, the kind comes from a case-sensitive "VL" in the id:
  // the first row is "text", the second "vision". An id added here needs that mark to be listed as
  // vision.
  for (const std::string_view id : {"Qwen/Qwen2.5-0.5B-Instruct-GGUF", "ggml-org/Qwen2.5-VL-3B-Instruct-GGUF"})
    rows.push_back(HubRepository{std::string(id), id.find("VL") != std::string_view::npos ? "vision" : "text",
                                 std::string(kNotTested)});
  return rows;
}

}  // namespace mvd::models
