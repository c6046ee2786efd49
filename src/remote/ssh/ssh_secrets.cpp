#include "remote/ssh/ssh_secrets.hpp"

#include <map>
#include <mutex>

#include "app/message_catalog.hpp"
#include "platform/credential_store.hpp"
#include "remote/ssh/ssh_profiles.hpp"

namespace mvd {
namespace {

using platform::SecretText;

// Sudo passwords the user did not ask to remember, for this process only.
struct SudoCache {
  std::mutex lock;
  std::map<std::string, SecretText, std::less<>> entries;
};
SudoCache& sudo_cache() {
  static SudoCache cache;
  return cache;
}

Error secret_error() { return Error(i18n_translate("ssh.secret")); }

}  // namespace

std::string profile_secret_account(std::string_view id) { return "ssh-" + std::string(id); }
std::string sudo_secret_account(std::string_view id) { return "ssh-sudo-" + std::string(id); }

Result<void> save_profile_secret(std::string_view id, const SecretText& secret) {
  if (!platform::credential_set(kSshSecretService, profile_secret_account(id), secret)) return secret_error();
  return {};
}

void delete_profile_secret(std::string_view id) {
  (void)platform::credential_delete(kSshSecretService, profile_secret_account(id));
}

Result<SecretText> load_profile_secret(std::string_view id) {
  auto stored = platform::credential_read(kSshSecretService, profile_secret_account(id));
  if (!stored) return secret_error();
  if (!stored->has_value()) return Error(i18n_translate("ssh.auth_failed"));
  return std::move(**stored);
}

Result<SecretText> profile_secret_for_connection(const SshProfile& profile) {
  if (profile.auth != "key") return load_profile_secret(profile.id);
  auto stored = platform::credential_read(kSshSecretService, profile_secret_account(profile.id));
  if (!stored) return secret_error();
  // A key saved without a pass phrase is used as it is.
  if (!stored->has_value()) return SecretText();
  return std::move(**stored);
}

Result<void> save_sudo_secret(std::string_view id, const SecretText& password, bool remember) {
  if (password.empty()) return {};
  if (!remember) {
    SudoCache& cache = sudo_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    cache.entries.insert_or_assign(std::string(id), password);
    return {};
  }
  if (!platform::credential_set(kSshSecretService, sudo_secret_account(id), password)) return secret_error();
  return {};
}

std::optional<SecretText> load_sudo_secret(std::string_view id) {
  {
    SudoCache& cache = sudo_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    if (auto found = cache.entries.find(id); found != cache.entries.end()) return found->second;
  }
  auto stored = platform::credential_read(kSshSecretService, sudo_secret_account(id));
  if (!stored || !stored->has_value()) return std::nullopt;
  return std::move(**stored);
}

void forget_sudo_secret(std::string_view id) {
  {
    SudoCache& cache = sudo_cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    if (auto found = cache.entries.find(id); found != cache.entries.end()) cache.entries.erase(found);
  }
  (void)platform::credential_delete(kSshSecretService, sudo_secret_account(id));
}

}  // namespace mvd
