// content_hash: the 64-bit FNV-1a hash of raw bytes (the published offset
// basis and prime). Change sets, applied files and candidate fingerprints
// all use this one function; no bytes hash to the offset basis. Fnv1a64
// streams several pieces as if they were one text.
#pragma once

#include <cstdint>
#include <string_view>

namespace mvd {

inline constexpr std::uint64_t kFnv1a64Offset = 14695981039346656037ull;
inline constexpr std::uint64_t kFnv1a64Prime = 1099511628211ull;

class Fnv1a64 {
 public:
  void update(std::string_view bytes) {
    std::uint64_t h = hash_;
    for (unsigned char c : bytes) {
      h ^= c;
      h *= kFnv1a64Prime;
    }
    hash_ = h;
  }
  std::uint64_t value() const { return hash_; }

 private:
  std::uint64_t hash_ = kFnv1a64Offset;
};

inline std::uint64_t content_hash(std::string_view bytes) {
  Fnv1a64 h;
  h.update(bytes);
  return h.value();
}

}  // namespace mvd
