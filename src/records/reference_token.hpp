// Punctuation trimmed from both ends of a token before judging whether it
// names a file ("(main.rs)," -> "main.rs").
#pragma once

#include <string_view>

namespace mvd {

// True for the 17 ASCII marks ! " ' ( ) , . : ; < > ? [ ] ` { }.
constexpr bool is_reference_edge_punctuation(char32_t c) {
  switch (c) {
    case U'!': case U'"': case U'\'': case U'(': case U')': case U',': case U'.': case U':':
    case U';': case U'<': case U'>': case U'?': case U'[': case U']': case U'`': case U'{':
    case U'}':
      return true;
    default:
      return false;
  }
}

// Removes edge punctuation from the start, then from the end. Works on UTF-8
// bytes: every mark is ASCII, so no multi-byte character is ever cut.
constexpr std::string_view trim_reference_token(std::string_view token) {
  std::size_t b = 0, e = token.size();
  while (b < e && is_reference_edge_punctuation(static_cast<unsigned char>(token[b]))) ++b;
  while (e > b && is_reference_edge_punctuation(static_cast<unsigned char>(token[e - 1]))) --e;
  return token.substr(b, e - b);
}

}  // namespace mvd
