// mvd_records (src/records/): record types shared by several subsystems and
// the small text and digest helpers they use (SHA-256, FNV-1a, Unicode case
// and space). Calls the JSON and codec libraries and mvd_platform.
//
// SHA-256 (libsodium) of bytes, of a stream fed piece by piece, and of a
// file, as 64 lower-case hexadecimal digits.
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
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);
  // The 32 bytes of the digest; the state is spent afterwards.
  std::string finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string hex();

 private:
  // libsodium's crypto_hash_sha256_state, kept out of this header.
  alignas(8) unsigned char state_[112];
};

// SHA-256 of the file's bytes, read in 1 MiB chunks; the system's error
// text when it cannot be opened or read. Without follow_links a link at the
// path is refused (ELOOP) rather than read through. (A path converts to the
// text; the header stays free of <filesystem>.)
Result<std::string> file_sha256_hex(const std::string& file, bool follow_links = true);

}  // namespace mvd
