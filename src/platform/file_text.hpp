// Reading a whole small file (a /proc or /sys entry, a settings file), and
// writing every byte of a buffer to a descriptor.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace mvd::platform {

// The file's bytes, at most `limit` of them; none when it cannot be opened,
// is not a regular file (a pipe there is refused, never waited on) or a
// read fails.
std::optional<std::string> read_file_text(const std::filesystem::path& path,
                                          std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes all of `bytes` to `fd`, going on after short writes and
// interruptions; false at the first failed write (errno tells why).
bool write_all(int fd, std::string_view bytes);

}  // namespace mvd::platform
