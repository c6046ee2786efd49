// Secrets kept across runs in the Secret Service (libsecret), one entry per
// (service, account) pair. There is no fallback to a file: without a
// running, unlocked Secret Service every call fails. Each call is bounded in
// time, so a collection waiting for an unlock prompt fails instead of
// hanging. Error texts never carry the secret.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "platform/result.hpp"
#include "platform/secret_text.hpp"

namespace mvd::platform {

inline constexpr std::chrono::milliseconds kCredentialCallLimit{10000};

// Creates or replaces the entry's secret.
Result<void> credential_set(std::string_view service, std::string_view account, const SecretText& secret,
                            std::chrono::milliseconds limit = kCredentialCallLimit);
// The entry's secret; none when there is no such entry.
Result<std::optional<SecretText>> credential_read(std::string_view service, std::string_view account,
                                                  std::chrono::milliseconds limit = kCredentialCallLimit);
// Removes the entry; an entry that is not there is no failure.
Result<void> credential_delete(std::string_view service, std::string_view account,
                               std::chrono::milliseconds limit = kCredentialCallLimit);

}  // namespace mvd::platform
