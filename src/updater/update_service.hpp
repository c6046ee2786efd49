// The updater service: built from one endpoint and the minisign public key,
// its check fetches the release manifest and returns nothing or the update
// for this platform. The manifest
//   {"version": "0.3.11", "platforms": {"linux-x86_64": {"url": "...", "signature": "..."}}}
// is read leniently (other keys ignored). An offer exists only when the
// signature text reads, is our key's, its trusted comment holds under the
// global signature, names the manifest's version byte for byte and this
// platform, and that signed version is newer than the running one: a
// replayed older package, or the running one, is never offered.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "updater/minisign_verify.hpp"

namespace mvd::updater {

inline constexpr std::string_view kHttpsOnly =
    "Endpoint de mise à jour invalide: seule une adresse https est acceptée";
inline constexpr std::string_view kManifestUnreadable = "Manifeste de mise à jour illisible.";
inline constexpr std::string_view kCheckUnreachable = "Vérification impossible : ";
inline constexpr std::string_view kCheckAnsweredStatus = "Vérification impossible : le serveur a répondu ";
inline constexpr std::uint64_t kManifestBodyCap = 64 * 1024;

// An update found by a check: what the install downloads, verifies and runs.
struct AvailableUpdate {
  std::string version;          // the signed version
  std::string current_version;  // the running one
  std::string download_url;
  std::string signature;        // the manifest's text, as given
  TrustedFields trusted;
  std::string pubkey;           // the key the check verified with
  friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

// The managed slot that keeps the last check's update for the install.
struct PendingUpdate {
  std::mutex mutex;
  std::optional<AvailableUpdate> update;
};

// The platform key of the manifest: "linux-" and the machine ("x86_64").
std::string update_platform();

// http for a loopback host (tests), https for anything else.
Result<void> check_update_transport(std::string_view url);

class Updater {
 public:
  // Fails with the https text or the key's text.
  static Result<Updater> build(std::string_view endpoint, std::string_view pubkey);

  // One GET of the manifest (no redirect, 64 KiB at most); stop ends it.
  Result<std::optional<AvailableUpdate>> check(std::string_view current_version, std::stop_token stop) const;

  const std::string& endpoint() const { return endpoint_; }

 private:
  Updater() = default;
  std::string endpoint_;
  std::string pubkey_;
  MinisignPublicKey key_;
};

}  // namespace mvd::updater
