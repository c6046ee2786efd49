/*
 * Turns a hub address, a repository and a file into a checked URL and the paths on disk, and
 * judges each address a download is sent on to. An address passes two stages: the host rules
 * decide by its spelling, then download_pins resolves the name and ties the connection to the
 * addresses found. Redirects go through both stages in judge_download_redirect. pin_hub_request
 * runs only the second, so its URL should be built on a base that hub_base_prefix accepted.
 */
#include "models/sources/download_plan.hpp"

#include "app/message_catalog.hpp"
#include "models/catalog/catalog_source_checks.hpp"
#include "models/sources/download_install.hpp"
#include "models/sources/hub_settings.hpp"
#include "models/storage/storage_config.hpp"
#include "platform/ascii_text.hpp"

namespace mvd::models {
namespace {

constexpr std::size_t kMaxRedirects = 3;

// True for a real subdomain only. With the domain "b.c", "a.b.c" passes; "xab.c" lacks the dot
// before the domain, and "b.c" and ".b.c" have no label in front.
bool ends_with_label(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// Compares exactly, so the host must arrive in lower case. Subdomains of the hub pass only with
// the CDN prefix, while the second CDN domain passes with any label or none.
bool matches_hub_rules(std::string_view host, const HubHostRules& rules) {
  if (host == rules.hub_host || host == rules.bridge_host) return true;
  if (host.starts_with(rules.cdn_label_prefix) && ends_with_label(host, rules.hub_host)) return true;
  return host == rules.second_cdn_domain || ends_with_label(host, rules.second_cdn_domain);
}

// The refusal of the hub's own address, which it names by its scheme, host
// and port only (or, not an address at all, by its text when it holds no
// "@"): a login in it never reaches the text.
Error hub_refused(std::string_view text, const Result<net::Url>& base) {
  std::string address = "?";
  if (base.ok() && !base->host.empty())
    address = base->scheme + "://" + base->host + (base->port ? ":" + std::to_string(*base->port) : "");
  else if (!base.ok() && text.find('@') == std::string_view::npos)
    address = std::string(text.substr(0, 100));
  return keyed_failure("hf.hub_refused", {{"address", address}});
}

}  // namespace

Result<std::string> hub_base_prefix(std::string_view base_url) {
  const auto base = net::parse_url(base_url);
  // Made before the checks because each of them answers with this same refusal.
  const Error invalid = hub_refused(base_url, base);
  if (!base.ok() || base->has_credentials()) return invalid;
  if (!base->path.empty() && base->path != "/") return invalid;
  // Paths are appended to the base: a query or a fragment would swallow them.
  if (base->query || base->fragment) return invalid;
  if (!is_allowed_download_host(*base)) return invalid;
  std::string_view prefix = base_url;
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::string(prefix);
}

Result<DownloadPlan> download_plan(std::string_view base_url, std::string_view repository, std::string_view file) {
  const Error invalid = keyed_failure("hf.invalid");
  auto prefix = hub_base_prefix(base_url);
  if (!prefix.ok()) return std::move(prefix).error();
  const auto repo = validate_catalog_repository(repository);
  if (!repo.ok()) return invalid;
  const auto path = validate_catalog_file_path(file);
  if (!path.ok()) return invalid;
  DownloadPlan plan;
  plan.source = "huggingface";
  // The plan takes the values the validators returned, not the raw arguments, so the URL and the
  // later paths come from the same checked text.
  plan.repository = *repo;
  plan.file = *path;
  plan.url = *prefix + "/" + plan.repository + "/resolve/main/" + plan.file;
  return plan;
}

bool is_allowed_download_host(const net::Url& url) {
  if (url.host_kind == net::HostKind::None || url.host_kind == net::HostKind::Empty) return false;
  const std::string host = platform::ascii_lower(url.host);
  if (url.host_kind == net::HostKind::Ipv4) return url.scheme == "http" && host == "127.0.0.1";
  if (url.host_kind == net::HostKind::Ipv6) return false;
  return url.scheme == "https" && matches_hub_rules(host, kHubHostRules);
}

net::RedirectVerdict download_redirect_policy(const std::string& target, const std::vector<std::string>& visited) {
  return judge_download_redirect(target, visited, net::system_address_policy());
}

net::RedirectVerdict judge_download_redirect(const std::string& target, const std::vector<std::string>& visited,
                                             const net::AddressPolicy& addresses) {
  // `visited` begins with the starting address. At the third redirect it holds three entries and
  // passes; at the fourth it holds four and is refused.
  if (visited.size() > kMaxRedirects) return net::RedirectVerdict::refuse(std::string(kDownloadRedirectLimit), std::string(kRedirectLimitCode));
  const auto url = net::parse_url(target);
  // Only the local stand-in of the hub may send a download to this machine:
  // a hub elsewhere never does, in any spelling of the address.
  const auto first = visited.empty() ? net::parse_url("") : net::parse_url(visited.front());
  const bool hub_on_loopback = first.ok() && first->host_kind == net::HostKind::Ipv4 && is_allowed_download_host(*first);
  if (!url.ok() || !is_allowed_download_host(*url) || (url->host_kind != net::HostKind::Domain && !hub_on_loopback)) {
    // The refused host, or the start of an address that names none.
    std::string host = url.ok() && !url->host.empty() ? url->host : target.substr(0, 200);
    return net::RedirectVerdict::refuse(i18n_translate("hf.redirect_refused", {{"host", host}}), "hf.redirect_refused");
  }
  // A host allowed by name can still fail here, with the text and code of the lookup or of the
  // address check.
  auto pins = download_pins(*url, addresses);
  if (!pins.ok()) return net::RedirectVerdict::refuse(pins.message(), pins.error().code);
  return net::RedirectVerdict::follow(std::move(pins).value());
}

Result<std::vector<net::PinnedHost>> download_pins(const net::Url& url, const net::AddressPolicy& addresses) {
  // The stand-in's literal address is allowed by the host rules alone.
  if (url.host_kind != net::HostKind::Domain) return std::vector<net::PinnedHost>{};
  const std::string name = url.hostname();
  // The scheme's usual port stands in when the URL names none.
  const std::uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);
  auto reach = net::host_reach(name, port, addresses);
  if (!reach.ok())
    return Error(net::http_failure_text(net::HttpFailureClass::Name, name, reach.message()),
                 std::string(net::http_failure_code(net::HttpFailureClass::Name)));
  if (reach->non_public) return keyed_failure("hf.address_refused", {{"host", name}});
  // Pins exactly the addresses judged above; a second lookup at connection time could give
  // different ones.
  return net::CheckedUrl{url, std::move(reach->addresses)}.pins();
}

Result<void> pin_hub_request(net::HttpRequest& request) {
  const auto url = net::parse_url(request.url);
  if (!url.ok()) return keyed_failure("hf.invalid");
  // Replaces any earlier pins, and on a refusal leaves the request as it was. The pins belong to
  // this URL, so a changed URL needs a new call.
  request.pinned = TRY(download_pins(*url));
  return {};
}

Result<DownloadPaths> download_paths(const DownloadPlan& plan) {
  DownloadPaths paths;
  // The root is chosen by the leaf alone: "sub/model.gguf" is judged as "model.gguf".
  paths.root = store_root_for_file(std::filesystem::path(plan.file).filename());
  if (paths.root.empty()) paths.root = model_store_root();
  if (paths.root.empty()) return keyed_failure("hf.invalid");
  // The store's segment rules apply on top of the catalog's checks, so a finished plan may still
  // be refused here.
  auto relative = store_relative_path(plan.repository, plan.file);
  if (!relative.ok()) return std::move(relative).error();
  paths.relative = std::move(*relative);
  paths.target = paths.root / paths.relative;
  paths.part = download_part_path(paths.target, paths.relative, storage_cache_root());
  return paths;
}

}  // namespace mvd::models
