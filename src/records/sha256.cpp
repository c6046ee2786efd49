/*
 * Computes SHA-256 through OpenSSL's EVP calls. The one-shot and file functions both feed a local
 * Sha256 and end with hex(), which turns the raw bytes of finish() into text. Each object owns its
 * context through an untyped pointer: copying duplicates the running state, moving hands the
 * pointer over, and the destructor frees it.
 */
#include "records/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "platform/atomic_file.hpp"

namespace mvd {
namespace {

constexpr std::size_t kDigestBytes = 32;

EVP_MD_CTX* context_of(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// A fresh context, or one copied from `from`; failures are out of memory.
EVP_MD_CTX* new_context(const EVP_MD_CTX* from) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx != nullptr && (from != nullptr ? EVP_MD_CTX_copy_ex(ctx, from) == 1
                                                     : EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1);
  if (!ok) {
    // Also reached with a null ctx, which EVP_MD_CTX_free accepts and ignores.
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();
  }
  return ctx;
}

std::string to_hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0xaf gives 'a' then 'f'.
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 state;
  state.update(bytes);
  return state.hex();
}

Sha256::Sha256() : context_(new_context(nullptr)) {}

Sha256::Sha256(const Sha256& other) : context_(new_context(context_of(other.context_))) {}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other) {
    // Copying comes first because it can throw, and this object then keeps its state; after the
    // swap, `copy` frees the old context.
    Sha256 copy(other);
    std::swap(context_, copy.context_);
  }
  return *this;
}

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  // The old context passes to `other`, whose destructor frees it.
  std::swap(context_, other.context_);
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_of(context_)); }

void Sha256::update(const void* data, std::size_t size) {
  if (size != 0) EVP_DigestUpdate(context_of(context_), data, size);
}

void Sha256::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

std::string Sha256::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(context_of(context_), digest.data(), &size);
  // The buffer has room for the largest EVP digest; only the first 32 bytes are SHA-256.
  return std::string(reinterpret_cast<const char*>(digest.data()), kDigestBytes);
}

std::string Sha256::hex() {
  const std::string digest = finish();
  return to_hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

Result<std::string> file_sha256_hex(const std::string& file, bool follow_links) {
  // O_NOFOLLOW concerns only the last part of the path; links among its folders are still
  // followed.
  platform::FileHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW)));
  if (!fd.valid()) return fail(std::strerror(errno));
  Sha256 state;
  static constexpr std::size_t kChunk = 1024 * 1024;
  std::vector<unsigned char> buffer(kChunk);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // Interrupted by a signal before any byte arrived: read again.
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    state.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return state.hex();
}

}  // namespace mvd
