/*
 * Checks bytes as UTF-8 and finds where a text can be cut. The check jumps over runs of ASCII,
 * then takes one character at a time from its lead byte; the cut walks back from the limit to the
 * last lead byte before it.
 */
#include "platform/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mvd::platform {

bool is_valid_utf8(std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // State files are mostly ASCII: skip it eight bytes at a time.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // A set top bit in any of the eight bytes ends the skip; they are then judged singly.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // A character cut off by the end is refused, which also keeps the reads below in bounds.
    if (n - i < len) return false;
    const auto c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto ck = static_cast<unsigned char>(s[i + k]);
      if (ck < 0x80 || ck > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

std::size_t utf8_cut(std::string_view text, std::size_t limit) {
  if (text.size() < limit) return text.size();
  std::size_t i = limit;
  for (int back = 0; back < 4 && i > 0; ++back) {
    --i;
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xc0) == 0x80) continue;
    // For "a" and a three-byte character, a limit of 3 finds the lead byte at 1; 1 + 3 is over 3,
    // so the cut is at 1. A limit of 4 keeps both.
    const std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    return i + len > limit ? i : limit;
  }
  return limit;
}

}  // namespace mvd::platform
