#include "records/sha256.hpp"

#include <sodium.h>

#include <array>

namespace mvd {

std::string sha256_hex(std::string_view bytes) {
  [[maybe_unused]] static const int sodium_ready = sodium_init();
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(hash.size() * 2);
  for (unsigned char b : hash) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

}  // namespace mvd
