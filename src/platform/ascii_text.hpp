// ASCII-only case folding for names, flags and log text: bytes outside A-Z
// (UTF-8 included) are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace mvd::platform {

std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);
// One or more of the digits 0-9 and nothing else.
bool ascii_digits(std::string_view text);

}  // namespace mvd::platform
