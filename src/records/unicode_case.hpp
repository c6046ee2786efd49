// Full Unicode lower-casing (ICU, root locale): the one case mapping of the
// program, for comparisons that must treat « ÉTÉ » and « été » alike.
#pragma once

#include <string>
#include <string_view>

namespace mvd {

// The lower-case form of a UTF-8 text. Invalid sequences become U+FFFD.
std::string unicode_lower(std::string_view text);

}  // namespace mvd
