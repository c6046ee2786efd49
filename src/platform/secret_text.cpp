/*
 * Wipes memory with libsodium and masks a secret wherever it occurs in a text.
 */
#include "platform/secret_text.hpp"

#include <sodium.h>

namespace mvd::platform {

void secure_wipe(void* data, std::size_t n) {
  if (data && n) sodium_memzero(data, n);
}

std::string redact_secret(std::string_view text, const SecretText& secret) {
  // An empty key would match without moving from forward, and the loop would never end.
  if (secret.empty()) return std::string(text);
  const std::string_view key = secret.view();
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(key, from)) != std::string_view::npos; from = at + key.size()) {
    out.append(text.substr(from, at - from));
    out.append("[redacted]");
  }
  out.append(text.substr(from));
  return out;
}

}  // namespace mvd::platform
