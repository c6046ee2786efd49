// Reading the process environment. Values are bytes on Linux; a value counts
// as text only when it is valid UTF-8, which is what "valid Unicode" means for
// the variables the program reads.
#pragma once

#include <optional>
#include <string>

namespace mvd::platform {

// The value as set (possibly empty), any bytes; nothing when unset.
std::optional<std::string> env_bytes(const char* name);
// The value when it is set and valid UTF-8; nothing otherwise.
std::optional<std::string> env_text(const char* name);

}  // namespace mvd::platform
