/*
 * Decodes minisign keys and signatures into fixed-size fields and checks them with Ed25519. The
 * parsers settle every length before a byte is copied, so the verifying functions work on complete
 * structures. verify_trusted_comment checks the global signature first and reads the version and
 * platform afterwards; minisign_verify builds on it and then checks the package itself. Refused
 * signatures carry the bad-signature code through signature_error, while a key that cannot be read
 * gives a plain error.
 */
#include "updater/minisign_verify.hpp"

#include "app/refusal_codes.hpp"

#include <sodium.h>

#include <optional>
#include <vector>

#include "records/unicode_space.hpp"

namespace mvd::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 0 the first time, 1 when already done and -1 on failure, hence the >= 0. The
// static runs it once and keeps the answer, also when several threads arrive together.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard padded base64, the whole text, nothing around it.
std::optional<std::string> base64_decode(std::string_view text) {
  // Four characters give three bytes, and the extra 3 cover a length that is no multiple of four.
  // A key line of 56 characters gets 45 bytes of room and decodes to 42.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // With an end pointer given, libsodium reports success even when it stops early, so the end is
  // compared with the end of the text. No characters are ignored, so a line break inside is
  // refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// The lines are views into the given text, which must outlive them. A final newline adds no empty
// line ("a\nb\n" gives two), but an empty line in the middle counts.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Reads N bytes without looking at the length of the source; callers check the decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<std::uint8_t>(from[i]);
}

// Each field is cut at its first colon, so a value may hold further colons. Fields without a colon
// and unknown keys are passed over. The counters refuse a repeated key, which would otherwise
// leave the last value standing.
std::optional<TrustedFields> trusted_fields(std::string_view comment) {
  TrustedFields fields;
  int versions = 0, platforms = 0;
  while (true) {
    const std::size_t tab = comment.find('\t');
    const std::string_view field = comment.substr(0, tab);
    if (const std::size_t colon = field.find(':'); colon != std::string_view::npos) {
      const std::string_view key = field.substr(0, colon), value = field.substr(colon + 1);
      if (key == "version") ++versions, fields.version = value;
      else if (key == "platform") ++platforms, fields.platform = value;
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  if (versions != 1 || platforms != 1) return std::nullopt;
  return fields;
}

}  // namespace

Error signature_error(std::string_view text) { return Error(std::string(text), std::string(refusal::kBadSignature)); }

std::optional<std::string> decode_standard_base64(std::string_view text) { return base64_decode(text); }

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  text = trim_unicode_space(text);
  std::string_view line = text;
  // A bare key line is base64 as well and decodes here, but without the comment mark, so `line`
  // keeps the original text. In the other case `line` points into `file`, which therefore has to
  // live until the end.
  const auto file = base64_decode(text);
  if (file && file->find(kUntrusted) != std::string::npos) {
    const auto lines = split_lines(*file);
    if (lines.size() < 2) return Error(std::string(kBadPublicKey));
    line = trim_unicode_space(lines[1]);
  }
  const auto bytes = base64_decode(line);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which the offsets below follow.
  if (!bytes || bytes->size() != 42 || bytes->compare(0, 2, "Ed") != 0) return Error(std::string(kBadPublicKey));
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const Error unreadable = signature_error(kSignatureUnreadable);
  text = trim_unicode_space(text);
  // Declared outside the branch because `text`, and the lines cut from it, may point into it.
  std::string decoded;
  if (text.find(kUntrusted) == std::string_view::npos) {
    auto bytes = base64_decode(text);
    if (!bytes) return unreadable;
    decoded = std::move(*bytes);
    text = trim_unicode_space(decoded);
  }
  const auto lines = split_lines(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) return unreadable;
  const auto sig = base64_decode(lines[1]);
  const auto global = base64_decode(lines[3]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; the global signature is 64 bytes
  // with no prefix.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return unreadable;
  MinisignSignature out;
  if (sig->compare(0, 2, "ED") == 0) out.prehashed = true;
  else if (sig->compare(0, 2, "Ed") != 0) return unreadable;
  copy_bytes(out.key_id, std::string_view(*sig).substr(2, 8));
  copy_bytes(out.signature, std::string_view(*sig).substr(10, 64));
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_bytes(out.global_signature, *global);
  return out;
}

Result<TrustedFields> verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (!sodium_ready()) return signature_error(kSignatureUnreadable);
  // Compared before the signatures, so that a package signed with another key is reported as such
  // and not as an altered comment.
  if (key.key_id != signature.key_id) return signature_error(kSignatureOtherKey);
  // The signed message is the raw 64 bytes followed directly by the comment, without the "trusted
  // comment: " prefix or a separator.
  std::string signed_text(signature.signature.begin(), signature.signature.end());
  signed_text += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()), signed_text.size(),
                                  key.key.data()) != 0)
    return signature_error(kTrustedCommentAltered);
  auto fields = trusted_fields(signature.trusted_comment);
  if (!fields) return signature_error(kSignatureUnreadable);
  return std::move(*fields);
}

Result<TrustedFields> minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                                      std::string_view package) {
  auto fields = TRY(verify_trusted_comment(key, signature));
  const auto* bytes = reinterpret_cast<const unsigned char*>(package.data());
  std::size_t length = package.size();
  // Stands outside the branch because `bytes` points into it at the final check. The maximum size
  // is 64 bytes, the 512 bits that the prehashed form signs.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  if (signature.prehashed) {
    crypto_generichash(digest, sizeof digest, bytes, length, nullptr, 0);
    bytes = digest;
    length = sizeof digest;
  }
  if (crypto_sign_verify_detached(signature.signature.data(), bytes, length, key.key.data()) != 0)
    return signature_error(kPackageMismatch);
  return fields;
}

Result<TrustedFields> minisign_verify(std::string_view public_key, std::string_view signature,
                                      std::string_view package) {
  const auto key = TRY(parse_minisign_public_key(public_key));
  const auto parsed = TRY(parse_minisign_signature(signature));
  return minisign_verify(key, parsed, package);
}

}  // namespace mvd::updater
