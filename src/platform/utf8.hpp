// UTF-8 validity, as the system's text rules need it for environment values
// and file contents: overlong forms, surrogates and values above U+10FFFF are
// refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mvd::platform {

bool is_valid_utf8(std::string_view bytes);

// Where to cut `text` so that at most `limit` bytes stay and no character
// is split. `text` is valid UTF-8 up to `limit`, and may be only the first
// `limit` bytes of a longer text: the last character is tested for fitting,
// not the byte after the cut.
std::size_t utf8_cut(std::string_view text, std::size_t limit);

// Appends the UTF-8 form of a code point (the caller passes a valid one).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

}  // namespace mvd::platform
