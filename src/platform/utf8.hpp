// UTF-8 validity, as the system's text rules need it for environment values
// and file contents: overlong forms, surrogates and values above U+10FFFF are
// refused.
#pragma once

#include <string_view>

namespace mvd::platform {

bool is_valid_utf8(std::string_view bytes);

}  // namespace mvd::platform
