/*
 * Builds minisign keys and signature texts from raw libsodium output. Key id, public key and
 * signatures are joined as byte strings and pass through base64_encode to become lines.
 * minisign_sign signs twice with the same secret key: first the message or its digest, then that
 * signature together with the trusted comment. run_minisign hands work to the installed program
 * instead.
 */
#include "support/minisign_tools.hpp"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

#include "platform/process.hpp"

namespace mvd::test {
namespace {

void need_sodium() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium did not initialise");
}

template <std::size_t N>
std::string as_text(const std::array<std::uint8_t, N>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // The macro counts the closing NUL: 3 bytes need 4 characters, so it gives 5 and the resize
  // below leaves 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// 2 + 8 + 32 = 42 bytes, which encode to 56 characters without padding.
std::string MinisignKey::key_line() const { return base64_encode("Ed" + as_text(key_id) + as_text(public_key)); }

std::string MinisignKey::pub_file() const {
  // minisign names the key by its id as a hexadecimal number, least
  // significant byte first in the file.
  std::string id;
  // Walks from the last byte to the first: id bytes 01 02 up to 08 print as 0807060504030201. The
  // test comes before the decrement, so index 0 is included and the unsigned counter does not wrap
  // within the body.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", key_id[i]);
    id += hex;
  }
  return "untrusted comment: minisign public key " + id + "\n" + key_line() + "\n";
}

MinisignKey make_minisign_key() {
  need_sodium();
  MinisignKey key;
  crypto_sign_keypair(key.public_key.data(), key.secret_key.data());
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

std::string minisign_sign(const MinisignKey& key, std::string_view bytes, std::string_view trusted_comment,
                          MinisignForm form) {
  need_sodium();
  const auto* message = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t length = bytes.size();
  unsigned char digest[crypto_generichash_BYTES_MAX];
  if (form == MinisignForm::Prehashed) {
    // No key is passed, and the full 64-byte digest takes the place of the message for the first
    // signature.
    crypto_generichash(digest, sizeof digest, message, length, nullptr, 0);
    message = digest;
    length = sizeof digest;
  }
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, message, length, key.secret_key.data());
  // The second signature covers the 64 raw signature bytes and then the comment, without its
  // "trusted comment: " label. It is made over these bytes directly in both forms, so changing the
  // comment alone breaks it.
  const std::string global_text = as_text(signature) + std::string(trusted_comment);
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_text.data()),
                       global_text.size(), key.secret_key.data());
  // The tag differs only in the case of its second letter and must match the branch taken above,
  // since it tells a verifier whether to hash first.
  const std::string algorithm = form == MinisignForm::Prehashed ? "ED" : "Ed";
  return "untrusted comment: signature from minisign secret key\n" +
         base64_encode(algorithm + as_text(key.key_id) + as_text(signature)) + "\n" +
         "trusted comment: " + std::string(trusted_comment) + "\n" + base64_encode(as_text(global)) + "\n";
}

std::string release_comment(std::string_view version, std::string_view platform) {
  return "version:" + std::string(version) + "\tplatform:" + std::string(platform);
}

bool run_minisign(const std::vector<std::string>& args) {
  platform::ProcessSpec spec = platform::ProcessSpec::of("minisign", args);
  spec.stdout_mode = platform::StreamMode::Null;
  spec.stderr_mode = platform::StreamMode::Null;
  // A 256 MiB package takes a few seconds; the limit only stops a hang.
  const platform::RunOutput run = platform::run_bounded(std::move(spec), std::chrono::minutes(5));
  return run.started && !run.timed_out && run.status.state == platform::ProcessState::Exited &&
         run.status.exit_code == 0;
}

}  // namespace mvd::test
