/*
 * Builds signed catalog envelopes for tests and makes altered signatures from good ones. envelope
 * writes out the value from envelope_value, whose signature comes from signature_for: that signs
 * the text of build_catalog_signed_text and encodes the result in Base64. Each signer draws its
 * own key pair, so a signature verifies only with the trusted_key of the same signer.
 */
#include "support/catalog_signer.hpp"

#include <sodium.h>

#include <stdexcept>

#include "records/json/writer.hpp"

namespace mvd::test {

CatalogSigner::CatalogSigner() {
  // Must run before the key pair is drawn. It returns 1 when the library has already started, so
  // only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

CatalogSigner::~CatalogSigner() { sodium_memzero(secret_key_.data(), secret_key_.size()); }

TrustedCatalogKey CatalogSigner::trusted_key(std::string key_id) const {
  return TrustedCatalogKey{std::move(key_id), {public_key_.begin(), public_key_.end()}};
}

std::string CatalogSigner::sign(std::string_view signed_text) const {
  std::string signature(crypto_sign_BYTES, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                       secret_key_.data());
  return signature;
}

std::string CatalogSigner::signature_for(std::uint32_t version, std::string_view key_id,
                                         std::string_view payload) const {
  // The 1 must stay equal to the schema_version that envelope_value writes.
  return to_base64(sign(build_catalog_signed_text(1, version, key_id, payload)));
}

json::Value CatalogSigner::envelope_value(const EnvelopeParts& parts) const {
  json::Object o;
  o.set("schema_version", json::Value(1));
  o.set("catalog_version", json::Value(parts.catalog_version));
  o.set("generated_at", json::Value(parts.generated_at));
  if (parts.key_id) o.set("key_id", json::Value(*parts.key_id));
  o.set("payload", json::Value(parts.payload));
  // Without a key id the member is left out and an empty string is signed in its place.
  o.set("signature", json::Value(signature_for(parts.catalog_version, parts.key_id.value_or(""), parts.payload)));
  return json::Value(std::move(o));
}

std::string CatalogSigner::envelope(const EnvelopeParts& parts) const {
  return json::to_compact(envelope_value(parts));
}

std::string to_base64(std::string_view bytes) {
  // The length counts a terminating zero: 64 bytes need 88 characters, so 89 are reserved and the
  // last is dropped below.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating zero
  return out;
}

std::string from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // Decoded bytes never outnumber the characters, so text.size() is room enough. With no end
  // pointer given, trailing characters that are not Base64 make the call fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(length);
  return out;
}

std::string with_byte_changed(std::string text, std::size_t at) {
  text.at(at) = static_cast<char>(text[at] ^ 0x01);
  return text;
}

// Needs all 64 bytes: the loop changes bytes 32 to 63 without a length check.
std::string with_scalar_plus_order(std::string_view signature) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian.
  static constexpr unsigned char kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::string out(signature);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    // The cast keeps a negative char from being sign-extended. A first byte 0x20 plus 0xed gives
    // 0x10d: 0x0d is stored and 1 carried.
    const unsigned sum = static_cast<unsigned char>(out[32 + i]) + kOrder[i] + carry;
    out[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  return out;  // S < L < 2^253, so S + L still fits in 32 bytes
}

}  // namespace mvd::test
