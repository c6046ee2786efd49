// Reading a whole small file (a /proc or /sys entry, a settings file).
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

namespace mvd::platform {

// The file's bytes, at most `limit` of them; none when it cannot be opened
// or a read fails.
std::optional<std::string> read_file_text(const std::filesystem::path& path,
                                          std::size_t limit = std::numeric_limits<std::size_t>::max());

}  // namespace mvd::platform
