// The signed envelope of a catalog that comes from outside the program (a
// download, or the last accepted one read back), and its one check:
// verify_signed_catalog turns envelope bytes into a validated catalog or
// one error word. Stateless; no input or output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/catalog/catalog_records.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

// The id under which the program lists its one trusted catalog key.
inline constexpr std::string_view kTrustedCatalogKeyId = "mvd-catalog-1";
// Longer envelopes are refused before any parsing.
inline constexpr std::size_t kMaxSignedCatalogBytes = 2097152;

struct SignedEnvelope {
  std::uint32_t schema_version = 0;
  std::uint32_t catalog_version = 0;
  std::string generated_at;  // not interpreted, not signed
  std::string key_id;        // absent: the empty text, which takes the first key
  std::string payload;       // the catalog JSON, carried as one string
  std::string signature;     // base64 of the 64-byte Ed25519 signature
  friend bool operator==(const SignedEnvelope&, const SignedEnvelope&) = default;
  static constexpr auto json_fields() {
    using S = SignedEnvelope;
    return codec::record<S>("SignedEnvelope", codec::field("schema_version", &S::schema_version),
                            codec::field("catalog_version", &S::catalog_version),
                            codec::field("generated_at", &S::generated_at), codec::defaulted("key_id", &S::key_id),
                            codec::field("payload", &S::payload), codec::field("signature", &S::signature));
  }
};

struct TrustedCatalogKey {
  std::string key_id;                     // matched byte for byte
  std::vector<std::uint8_t> public_key;   // 32 bytes, RFC 8032 encoding
  friend bool operator==(const TrustedCatalogKey&, const TrustedCatalogKey&) = default;
  static constexpr auto json_fields() {
    using S = TrustedCatalogKey;
    return codec::record<S>("TrustedCatalogKey", codec::field("key_id", &S::key_id),
                            codec::field("public_key", &S::public_key));
  }
};

// The bytes the signature covers: five header lines, then the payload.
std::string build_catalog_signed_text(std::uint32_t schema, std::uint32_t version, std::string_view key_id,
                                      std::string_view payload);

// The payload's catalog once the envelope, its key, its signature, the
// content policy and the content checks all pass; else the first failing
// step's word: "size", "malformed", "schema", "signature", "command", or
// the content checks' own word.
Result<ProductCatalog> verify_signed_catalog(std::string_view bytes,
                                             const std::vector<TrustedCatalogKey>& trusted_keys);

}  // namespace mvd
