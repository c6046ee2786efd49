// The secrets of SSH profiles in the Secret Service (service "Mirvalde"):
// the profile secret (password or key pass phrase) under "ssh-" + id and a
// remembered sudo password under "ssh-sudo-" + id; and the process-wide
// cache of sudo passwords the user chose not to remember. Secrets live only
// in SecretText; no error text, log line or answer carries one. The cache's
// lock is held for one map operation, never while the store is called.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/secret_text.hpp"

namespace mvd {

struct SshProfile;

inline constexpr std::string_view kSshSecretService = "Mirvalde";

std::string profile_secret_account(std::string_view id);  // "ssh-" + id
std::string sudo_secret_account(std::string_view id);     // "ssh-sudo-" + id

// Stores the profile secret as given; a refusing store is "ssh.secret".
Result<void> save_profile_secret(std::string_view id, const platform::SecretText& secret);
// Removes the profile secret; every failure ignored.
void delete_profile_secret(std::string_view id);

// The profile secret: "ssh.secret" when the store fails, "ssh.auth_failed"
// when it holds none.
Result<platform::SecretText> load_profile_secret(std::string_view id);

// What a connection of the profile authenticates with: for a "key" profile
// without a stored pass phrase the empty one (an unencrypted key); otherwise
// load_profile_secret's answer.
Result<platform::SecretText> profile_secret_for_connection(const SshProfile& profile);

// Empty password: nothing, success. Not remembered: into the cache.
// Remembered: into the store only ("ssh.secret" when it refuses).
Result<void> save_sudo_secret(std::string_view id, const platform::SecretText& password, bool remember);
// The cached password, else the stored one; none when neither or the store
// fails.
std::optional<platform::SecretText> load_sudo_secret(std::string_view id);
// Drops the cache entry, then the stored entry; every failure ignored.
void forget_sudo_secret(std::string_view id);

}  // namespace mvd
