/*
 * Turns one manifest request into at most one offer for this machine. Updater::build refuses a bad
 * endpoint or key up front, so check starts with both already parsed. check then narrows step by
 * step: HTTP status, manifest shape, this platform's entry, signed comment, package address,
 * version order. An empty optional means nothing to offer; an Error means the answer could not be
 * had or was refused.
 */
#include "updater/update_service.hpp"

#include <sys/utsname.h>

#include <map>

#include "net/http.hpp"
#include "net/url.hpp"
#include "updater/update_version.hpp"

namespace mvd::updater {
namespace {

struct ManifestEntry {
  std::string url;
  std::string signature;
  static constexpr auto json_fields() {
    return codec::record<ManifestEntry>("ManifestEntry", codec::field("url", &ManifestEntry::url),
                                        codec::field("signature", &ManifestEntry::signature));
  }
};

// Each platform's entry is read only when it is ours, so that a newer
// platform's shape does not make the manifest unreadable here.
struct ReleaseManifest {
  std::string version;
  std::map<std::string, json::Value> platforms;
  static constexpr auto json_fields() {
    return codec::record<ReleaseManifest>("ReleaseManifest", codec::field("version", &ReleaseManifest::version),
                                          codec::field("platforms", &ReleaseManifest::platforms));
  }
};

// A backstop only: the command's 20-second timer stops the request first.
constexpr std::chrono::seconds kRequestBackstop{25};

}  // namespace

std::string update_platform() {
  struct utsname names {};
  // With this fallback key, a manifest that has no such entry ends in "no offer", not in an error.
  if (::uname(&names) != 0) return "linux-unknown";
  return std::string("linux-") + names.machine;
}

// Applied twice: to the configured endpoint in build, and in check to the package address, which
// the manifest chooses and which could name another scheme.
Result<void> check_update_transport(std::string_view text) {
  auto url = net::parse_url(text);
  if (!url.ok()) return Error("Endpoint de mise à jour invalide: " + url.message());
  if (url->scheme == "https" || (url->scheme == "http" && net::is_loopback_host(*url))) return {};
  return Error(std::string(kHttpsOnly));
}

Result<Updater> Updater::build(std::string_view endpoint, std::string_view pubkey) {
  TRY(check_update_transport(endpoint));
  Updater u;
  u.key_ = TRY(parse_minisign_public_key(pubkey));
  u.endpoint_ = std::string(endpoint);
  // The key's text is kept beside its parsed form because each offer carries the text along in
  // AvailableUpdate::pubkey.
  u.pubkey_ = std::string(pubkey);
  return u;
}

Result<std::optional<AvailableUpdate>> Updater::check(std::string_view current_version, std::stop_token stop) const {
  net::HttpRequest request;
  request.url = endpoint_;
  request.headers = {{"Accept", "application/json"}};
  request.body_cap = kManifestBodyCap;
  request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestBackstop);
  request.cancel = std::move(stop);
  auto answer = net::http_request(request);
  if (!answer.ok()) return Error(std::string(kCheckUnreachable) + answer.message());
  // 204 is the server's way to say there is no update. Any other status but 200 is an error, so a
  // 404 is not mistaken for being up to date.
  if (answer->status == 204) return std::optional<AvailableUpdate>();
  if (answer->status != 200) return Error(std::string(kCheckAnsweredStatus) + answer->status_text);

  const Error unreadable{std::string(kManifestUnreadable)};
  const auto manifest = codec::from_text<ReleaseManifest>(answer->body);
  if (!manifest.ok() || !parse_version(manifest->version)) return unreadable;
  const auto found = manifest->platforms.find(update_platform());
  if (found == manifest->platforms.end()) return std::optional<AvailableUpdate>();
  const auto entry = codec::from_value<ManifestEntry>(found->second);
  if (!entry.ok()) return unreadable;

  // Everything offered comes from the signed text, checked before any
  // download: the signature covers the trusted comment, not the manifest.
  const auto signature = TRY(parse_minisign_signature(entry->signature));
  auto trusted = TRY(verify_trusted_comment(key_, signature));
  // Compared as text, not as versions: a manifest saying "v0.3.11" over a signed "0.3.11" is
  // refused, though both parse to the same numbers.
  if (trusted.version != manifest->version) return signature_error(kSignedVersionMismatch);
  if (trusted.platform != found->first) return signature_error(kSignedForOtherPlatform);
  if (!net::parse_url(entry->url).ok()) return unreadable;
  TRY(check_update_transport(entry->url));
  // Also false when either text does not parse, so a running version that cannot be read gets no
  // offer.
  if (!version_older(current_version, trusted.version)) return std::optional<AvailableUpdate>();
  AvailableUpdate update;
  // Copied out of trusted before the move below, which leaves that object's contents unspecified.
  update.version = trusted.version;
  update.current_version = std::string(current_version);
  update.download_url = entry->url;
  update.signature = entry->signature;
  update.trusted = std::move(trusted);
  update.pubkey = pubkey_;
  return std::optional<AvailableUpdate>(std::move(update));
}

}  // namespace mvd::updater
