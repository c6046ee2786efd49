/*
 * Finds white space in UTF-8 text for trimming, collapsing, splitting and a yes-or-no check. All
 * but the last go through decode_at and is_unicode_space; the check uses ICU's own tables and also
 * stops at control characters. Bytes that do not decode count as ordinary text, never as space.
 */
#include "records/unicode_space.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>

namespace mvd {
namespace {

// Decodes the sequence starting at `i`; `len` is its byte count, or 0 when
// the bytes there are not a valid sequence.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 0;
    return 0;
  }
  // The mask drops the length bits of the lead byte. E2 80 83: E2 & 0x0f is 2, then six bits from
  // each following byte give 0x80 and 0x2003.
  char32_t cp = n == 1 ? b : b & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) {
      len = 0;
      return 0;
    }
    cp = (cp << 6) | (c & 0x3f);
  }
  len = n;
  return cp;
}

// Start of the last sequence that ends at `end` (exclusive), or `end` when
// the bytes before it do not form one.
std::size_t last_start(std::string_view s, std::size_t end) {
  std::size_t i = end;
  while (i > 0 && end - i < 4) {
    --i;
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) return i;
  }
  return end;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20: case 0x85: case 0xa0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size()) {
    std::size_t len = 0;
    char32_t cp = decode_at(text, b, len);
    if (len == 0 || !is_unicode_space(cp)) break;
    b += len;
  }
  std::size_t e = text.size();
  while (e > b) {
    std::size_t start = last_start(text, e);
    if (start == e || start < b) break;
    std::size_t len = 0;
    char32_t cp = decode_at(text, start, len);
    // The sequence must end exactly at `e`: in a space followed by a stray 0x80, the space decodes
    // to one byte of two, so trimming stops.
    if (len != e - start || !is_unicode_space(cp)) break;
    e = start;
  }
  return text.substr(b, e - b);
}

bool is_blank(std::string_view text) { return trim_unicode_space(text).empty(); }

std::string collapse_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    char32_t cp = decode_at(text, i, len);
    if (len != 0 && is_unicode_space(cp)) {
      gap = true;
      i += len;
      continue;
    }
    // A run is written only once something follows it, so "  a  b " gives "a b" with nothing at
    // either end.
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    // An invalid byte is copied alone, so decoding resumes at the very next one.
    const std::size_t n = len == 0 ? 1 : len;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::vector<std::string_view> split_at_unicode_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    std::size_t len = 0;
    char32_t cp = decode_at(text, i, len);
    if (len != 0 && is_unicode_space(cp)) {
      // Equal when spaces adjoin or start the text, so no empty word is added.
      if (i > start) words.push_back(text.substr(start, i - start));
      i += len;
      start = i;
    } else {
      i += len == 0 ? 1 : len;
    }
  }
  if (i > start) words.push_back(text.substr(start, i - start));
  return words;
}

bool contains_space_or_control(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT has already moved `i` past the ill-formed bytes, so the loop still advances.
    if (c < 0) continue;
    if (u_isUWhiteSpace(c) || u_charType(c) == U_CONTROL_CHAR) return true;
  }
  return false;
}

}  // namespace mvd
