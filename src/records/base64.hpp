// Standard base64 (with padding) of bytes, and back; for journals that keep
// file contents inside JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mvd {

std::string bytes_to_base64(std::string_view bytes);
// None when the text is not base64.
std::optional<std::string> bytes_from_base64(std::string_view text);

}  // namespace mvd
