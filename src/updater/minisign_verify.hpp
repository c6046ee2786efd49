// minisign signatures of update packages, verified with libsodium.
//
// A public key line is the base64 of "Ed", an 8-byte key id and a 32-byte
// Ed25519 key; the configured key is that line or the base64 of a whole
// ".pub" file (comment line, then the key line). A signature is four lines:
//   untrusted comment: <anything>
//   base64("Ed" | key id | signature of the bytes)   or "ED": of their BLAKE2b-512
//   trusted comment: <comment>
//   base64(global signature of the 64 signature bytes followed by the comment)
// given as is or as the base64 of those lines. The trusted comment carries
// tab-separated "key:value" fields, of which "version" and "platform" must
// each appear once. Every failure's text holds "signature" or "minisign",
// except the key's own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mvd::updater {

inline constexpr std::string_view kBadPublicKey = "Clé publique de mise à jour invalide.";
inline constexpr std::string_view kSignatureUnreadable = "Signature minisign illisible.";
inline constexpr std::string_view kSignatureOtherKey = "Signature minisign d'une autre clé.";
inline constexpr std::string_view kTrustedCommentAltered =
    "Signature minisign invalide : commentaire de confiance altéré.";
inline constexpr std::string_view kSignedVersionMismatch =
    "Signature minisign invalide : la version signée ne correspond pas à l'offre.";
inline constexpr std::string_view kSignedForOtherPlatform =
    "Signature minisign invalide : paquet signé pour une autre plateforme.";
inline constexpr std::string_view kPackageMismatch = "Signature minisign invalide : le paquet ne correspond pas.";

// A signature refused, with the reason code the page decides on.
Error signature_error(std::string_view text);

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the bytes
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// What the signer vouched for in the trusted comment.
struct TrustedFields {
  std::string version;
  std::string platform;
  friend bool operator==(const TrustedFields&, const TrustedFields&) = default;
};

// Standard padded base64 ("+" and "/"), the whole text; nothing when it does
// not decode.
std::optional<std::string> decode_standard_base64(std::string_view text);

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The signature is this key's and its trusted comment is the signed one; no
// package needed.
Result<TrustedFields> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// The whole check of a package: the trusted comment as above, then the
// signature over the bytes.
Result<TrustedFields> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                      std::string_view package);
Result<TrustedFields> minisign_verify(std::string_view public_key, std::string_view signature,
                                      std::string_view package);

}  // namespace mvd::updater
