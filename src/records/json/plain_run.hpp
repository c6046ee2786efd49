// The scan that JSON strings are read and written with: the run of bytes
// that need no escape (anything but a quote, a backslash or a control byte).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mvd::json {

// Bytes that end a plain run inside a string.
struct EscapeTable {
  bool t[256] = {};
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; ++i) t[i] = true;
    t[static_cast<int>('"')] = true;
    t[static_cast<int>('\\')] = true;
  }
};
inline constexpr EscapeTable kEscape;

// The end of the run of plain bytes from `i` (up to a quote, a backslash or
// a control byte), noting bytes above 0x7f in `high` (it may also note some
// just past the run: it only asks for a check); sixteen or eight at a time.
inline std::size_t plain_run_end(std::string_view text, std::size_t i, bool& high) {
  const std::size_t n = text.size();
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i below = _mm_set1_epi8(0x1f);
  int seen = 0;
  while (n - i >= 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // max(w, 0x1f) == 0x1f exactly for the bytes 0x00..0x1f.
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, slash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(w, below), below));
    seen |= _mm_movemask_epi8(w);
    if (const int mask = _mm_movemask_epi8(stop)) {
      high |= seen != 0;
      return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
    i += 16;
  }
  high |= seen != 0;
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t seen_high = 0;
  while (n - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    // A lane is flagged when it is zero after the xor, or below 0x20; lanes
    // with their top bit set never are.
    const std::uint64_t stop = ((quote - kOnes) | (slash - kOnes) | (w - kOnes * 0x20)) & ~w & kHighs;
    if (stop) break;
    seen_high |= w;
    i += 8;
  }
  high |= (seen_high & kHighs) != 0;
#endif
  while (i < n && !kEscape.t[static_cast<unsigned char>(text[i])]) {
    high |= static_cast<unsigned char>(text[i]) >= 0x80;
    ++i;
  }
  return i;
}

}  // namespace mvd::json
