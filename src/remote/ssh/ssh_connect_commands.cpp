#include "remote/ssh/ssh_connect_commands.hpp"

#include <optional>
#include <vector>

#include "app/message_catalog.hpp"
#include "app/privacy.hpp"
#include "remote/ssh/ssh_secrets.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {
namespace {

// The profile whose id equals `id` byte for byte; an unreadable list is
// empty.
std::optional<SshProfile> find_profile(const std::string& id) {
  for (SshProfile& p : load_ssh_profiles(ssh_profiles_path()))
    if (p.id == id) return std::move(p);
  return std::nullopt;
}

Error profile_invalid() { return Error(i18n_translate("ssh.profile_invalid")); }

}  // namespace

Result<SshConnectionTest> ssh_test(const std::string& id) {
  if (privacy_status()) return Error(std::string(kSshLocalOnlyRefusal));
  const std::optional<SshProfile> profile = find_profile(id);
  if (!profile) return profile_invalid();
  platform::SecretText secret;
  const bool authenticate = !profile->trusted_fingerprint.empty();
  if (authenticate) {
    if (auto stored = profile_secret_for_connection(*profile)) secret = std::move(stored).value();
  }
  return probe_ssh_connection(*profile, secret, authenticate);
}

Result<SshProfileView> ssh_connect(const std::string& id) {
  if (privacy_status()) return Error(std::string(kSshLocalOnlyRefusal));
  const std::optional<SshProfile> profile = find_profile(id);
  if (!profile) return profile_invalid();
  // A key profile without a stored pass phrase connects with the key as it
  // is; a password profile without one fails here, before any connection.
  Result<platform::SecretText> secret = profile_secret_for_connection(*profile);
  if (!secret) return Error(secret.message());
  Result<SshConnectionTest> report = probe_ssh_connection(*profile, *secret, true);
  if (!report) return Error(report.message());
  if (!report->ok) {
    set_ssh_connected(profile->id, false);
    return Error(report->message);
  }
  set_ssh_connected(profile->id, true);
  return ssh_profile_view(*profile);
}

}  // namespace mvd
