// mvd_records (src/records/): record types shared by several subsystems and
// the small text and digest helpers they use (SHA-256, FNV-1a, Unicode case
// and space). Calls the JSON and codec libraries and mvd_platform.
//
// SHA-256 of bytes as 64 lower-case hexadecimal digits (libsodium).
#pragma once

#include <string>
#include <string_view>

namespace mvd {

std::string sha256_hex(std::string_view bytes);

}  // namespace mvd
