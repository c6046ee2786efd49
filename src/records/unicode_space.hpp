// White space as Unicode defines it (the White_Space property), for the
// "non-blank" and "trimmed" checks made on record texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mvd {

bool is_unicode_space(char32_t c);
// The text without white space at either end. Works on UTF-8; bytes that do
// not form a valid sequence count as non-space.
std::string_view trim_unicode_space(std::string_view text);
// The name the path and record code uses for the same trim.
inline std::string_view trim_white_space(std::string_view text) { return trim_unicode_space(text); }
// True when nothing but white space is left.
bool is_blank(std::string_view text);
// The pieces between runs of white space, joined with single blanks (so
// also trimmed at both ends).
std::string collapse_unicode_space(std::string_view text);
// The non-empty pieces of the text between runs of white space.
std::vector<std::string_view> split_at_unicode_space(std::string_view text);
// True when some character of the UTF-8 text has the White_Space property
// or is a control character (U+0000-U+001F, U+007F-U+009F), as ICU reads
// them. Bytes that do not form a valid sequence count as neither. For
// texts under 2 GiB (names, keys, lines).
bool contains_space_or_control(std::string_view text);

}  // namespace mvd
