// minisign keys and signatures made at test time with libsodium, in the
// documented minisign formats: the public key line (base64 of "Ed", key id,
// Ed25519 key), the ".pub" file, and the four-line signature, legacy ("Ed",
// over the bytes) or prehashed ("ED", over their BLAKE2b-512). Nothing is
// kept on disk unless a test writes it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mvd::test {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};

  // What `minisign -G` prints: the base64 key line.
  std::string key_line() const;
  // The ".pub" file: its comment line, then the key line.
  std::string pub_file() const;
};

MinisignKey make_minisign_key();

enum class MinisignForm { Prehashed, Legacy };

// The ".minisig" text of the bytes with this trusted comment.
std::string minisign_sign(const MinisignKey& key, std::string_view bytes, std::string_view trusted_comment,
                          MinisignForm form = MinisignForm::Prehashed);

// The trusted comment of a release: "version:V<TAB>platform:P".
std::string release_comment(std::string_view version, std::string_view platform);

std::string base64_encode(std::string_view bytes);

// Debian's `minisign` with these arguments, its streams thrown away; true
// when it exits 0 (false when it is not installed).
bool run_minisign(const std::vector<std::string>& args);

}  // namespace mvd::test
