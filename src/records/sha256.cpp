#include "records/sha256.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/atomic_file.hpp"

namespace mvd {
namespace {

static_assert(sizeof(crypto_hash_sha256_state) <= 112, "Sha256 keeps libsodium's state inline");
static_assert(alignof(crypto_hash_sha256_state) <= 8);

void sodium_ready() { [[maybe_unused]] static const int ready = sodium_init(); }

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  sodium_ready();
  std::array<unsigned char, crypto_hash_sha256_BYTES> hash{};
  crypto_hash_sha256(hash.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return to_hex(hash.data(), hash.size());
}

Sha256::Sha256() {
  sodium_ready();
  crypto_hash_sha256_init(new (state_) crypto_hash_sha256_state);
}

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(std::launder(reinterpret_cast<crypto_hash_sha256_state*>(state_)),
                            static_cast<const unsigned char*>(data), size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256::finish() {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256_final(std::launder(reinterpret_cast<crypto_hash_sha256_state*>(state_)), digest.data());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string Sha256::hex() {
  const std::string digest = finish();
  return to_hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

Result<std::string> file_sha256_hex(const std::string& file, bool follow_links) {
  platform::FileHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return fail(std::strerror(errno));
  Sha256 state;
  static constexpr std::size_t kChunk = 1024 * 1024;
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    state.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return state.hex();
}

}  // namespace mvd
