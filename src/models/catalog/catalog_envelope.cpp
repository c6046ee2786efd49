/*
 * Takes an envelope from raw bytes to a validated catalog, in steps that each rely on the ones
 * before. The payload stays one string throughout: the same bytes are judged by the policy,
 * covered by the signature and parsed. The signed text also carries the version and key id, so
 * changing either one breaks the signature.
 */
#include "models/catalog/catalog_envelope.hpp"

#include <sodium.h>

#include <array>

#include "models/catalog/catalog_checks.hpp"
#include "models/catalog/catalog_policy.hpp"
#include "records/sha256.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::size_t kMaxGeneratedAt = 40;
constexpr std::size_t kMaxKeyId = 64;
constexpr std::uint32_t kSchema = 1;

bool is_key_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// An empty id takes the first key, so the order of the list matters. A named id never falls back:
// an unknown one gives null. The result points into the caller's vector and lasts only as long as
// its elements stay in place.
const TrustedCatalogKey* choose_key(std::string_view key_id, const std::vector<TrustedCatalogKey>& keys) {
  if (key_id.empty()) return keys.empty() ? nullptr : &keys.front();
  if (key_id.size() > kMaxKeyId) return nullptr;
  for (char c : key_id)
    if (!is_key_id_char(c)) return nullptr;
  for (const auto& key : keys)
    if (key.key_id == key_id) return &key;
  return nullptr;
}

// Standard alphabet, canonical padding, zero unused bits, nothing ignored,
// the whole text consumed, exactly 64 bytes.
bool decode_signature(std::string_view text, std::array<unsigned char, crypto_sign_BYTES>& out) {
  const std::string_view b64 = trim_unicode_space(text);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Given an end pointer, sodium_base642bin can succeed after stopping at a foreign character, so
  // the stopping place is compared with the text's end. A full signature is 88 characters with
  // padding; a shorter one fails on length.
  return end == b64.data() + b64.size() && length == out.size();
}

bool signature_verifies(const std::array<unsigned char, crypto_sign_BYTES>& signature, std::string_view text,
                        const std::vector<std::uint8_t>& public_key) {
  // Run once, at the first call. sodium_init returns 1 when the library was already initialised,
  // so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  // The verify call takes no key length and reads a fixed 32 bytes, so a shorter vector must be
  // stopped here.
  if (!ready || public_key.size() != crypto_sign_PUBLICKEYBYTES) return false;
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size(), public_key.data()) == 0;
}

}  // namespace

std::string build_catalog_signed_text(std::uint32_t schema, std::uint32_t version, std::string_view key_id,
                                      std::string_view payload) {
  // Must match the signer's text byte for byte. For schema 1, version 7 and an empty key id, the
  // lines are "mvd-catalog-v1", "schema:1", "version:7", "key:" and "sha256:" followed by the hex
  // digest.
  std::string text = "mvd-catalog-v1\nschema:" + std::to_string(schema) + "\nversion:" + std::to_string(version) +
                     "\nkey:";
  text.append(key_id);
  text += "\nsha256:" + sha256_hex(payload) + "\n";
  text.append(payload);
  return text;
}

Result<ProductCatalog> verify_signed_catalog(std::string_view bytes,
                                             const std::vector<TrustedCatalogKey>& trusted_keys) {
  if (bytes.size() > kMaxSignedCatalogBytes) return Error("size");
  auto envelope = codec::from_text_depth_bounded<SignedEnvelope>(bytes);
  if (!envelope) return Error("malformed");
  const SignedEnvelope& e = *envelope;
  if (e.schema_version != kSchema || e.catalog_version == 0 || is_blank(e.generated_at) ||
      e.generated_at.size() > kMaxGeneratedAt)
    return Error("schema");
  const TrustedCatalogKey* key = choose_key(e.key_id, trusted_keys);
  if (!key) return Error("signature");
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  if (!decode_signature(e.signature, signature)) return Error("signature");
  // The policy comes before the signature: forbidden content is refused
  // whatever its signature.
  if (auto policy = check_catalog_content_policy(e.payload); !policy) return policy.error();
  // The key id goes in as the envelope gave it: when it is empty, the signature covers an empty
  // id, not the id of the key chosen.
  const std::string signed_text = build_catalog_signed_text(kSchema, e.catalog_version, e.key_id, e.payload);
  if (!signature_verifies(signature, signed_text, key->public_key)) return Error("signature");
  auto catalog = parse_product_catalog(e.payload);
  if (!catalog) return catalog.error();
  // The payload states its own version: a payload of version 4 inside an envelope of version 5 is
  // refused.
  if (catalog->schema != kSchema || catalog->catalog_version != e.catalog_version) return Error("schema");
  return catalog;
}

}  // namespace mvd
