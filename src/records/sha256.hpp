// mvd_records (src/records/): record types shared by several subsystems and
// the small text and digest helpers they use (SHA-256, FNV-1a, Unicode case
// and space). Calls the JSON and codec libraries and mvd_platform.
//
// SHA-256 (OpenSSL's libcrypto, whose assembly uses the processor's vector
// or SHA instructions: about twice libsodium's portable code on a model
// file) of bytes, of a stream fed piece by piece, and of a file, as 64
// lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mvd {

std::string sha256_hex(std::string_view bytes);

// A running digest: feed it with update, then finish it once. Copyable, so
// that a caller may keep a state and go on from a copy.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  ~Sha256();
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The 32 bytes of the digest; the state is spent afterwards.
  std::string finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string hex();

 private:
  // An EVP_MD_CTX, kept out of this header; null only once moved from.
  void* context_ = nullptr;
};

// SHA-256 of the file's bytes, read in 1 MiB chunks; the system's error
// text when it cannot be opened or read. Without follow_links a link at the
// path is refused (ELOOP) rather than read through. (A path converts to the
// text; the header stays free of <filesystem>.)
Result<std::string> file_sha256_hex(const std::string& file, bool follow_links = true);

}  // namespace mvd
