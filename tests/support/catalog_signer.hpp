// Signs catalog envelopes for tests. The key pair is made at run time, so
// no secret key lives in the tree; the tests hold only what a program
// holds, the public key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "models/catalog/catalog_envelope.hpp"
#include "records/json/value.hpp"

namespace mvd::test {

struct EnvelopeParts {
  std::uint32_t catalog_version = 1;
  std::string generated_at = "2026-12-01T08:00:00Z";
  std::optional<std::string> key_id = std::string(kTrustedCatalogKeyId);  // none: the member is left out
  std::string payload;
};

class CatalogSigner {
 public:
  CatalogSigner();  // a fresh Ed25519 key pair
  ~CatalogSigner();
  CatalogSigner(const CatalogSigner&) = delete;
  CatalogSigner& operator=(const CatalogSigner&) = delete;

  TrustedCatalogKey trusted_key(std::string key_id = std::string(kTrustedCatalogKeyId)) const;
  // The raw 64-byte signature of a signed text.
  std::string sign(std::string_view signed_text) const;
  // Base64 of the signature over the envelope's signed text.
  std::string signature_for(std::uint32_t version, std::string_view key_id, std::string_view payload) const;
  // The envelope as a generic value (members then in sorted order), signed.
  json::Value envelope_value(const EnvelopeParts& parts) const;
  std::string envelope(const EnvelopeParts& parts) const;

 private:
  std::array<unsigned char, 32> public_key_{};
  std::array<unsigned char, 64> secret_key_{};
};

std::string to_base64(std::string_view bytes);
std::string from_base64(std::string_view text);  // empty on a bad text
// The text with its byte at `at` changed to another value.
std::string with_byte_changed(std::string text, std::size_t at);
// A 64-byte signature whose scalar half has the group order added: the
// same signature in an unreduced form that verification must refuse.
std::string with_scalar_plus_order(std::string_view signature);

}  // namespace mvd::test
