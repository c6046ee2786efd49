// ASCII-only case folding for names, flags and log text: bytes outside A-Z
// (UTF-8 included) are left as they are.
#pragma once

#include <string>
#include <string_view>

namespace mvd::platform {

std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace mvd::platform
