// SHA-256 of bytes as 64 lower-case hexadecimal digits (libsodium).
#pragma once

#include <string>
#include <string_view>

namespace mvd {

std::string sha256_hex(std::string_view bytes);

}  // namespace mvd
