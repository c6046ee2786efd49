// Large fresh buffers made ready at once.
#pragma once

#include <cstddef>
#include <string>

namespace mvd::platform {

// Below this many bytes a buffer is left to the page faults of its writes.
inline constexpr std::size_t kLargeBufferMin = std::size_t{4} << 20;

// Reserves room for `bytes` in `s` and, for a large fresh buffer, asks the
// system to back it with large pages and to map it in one step: written
// page by page, a fresh 20 MB buffer costs some 5000 faults (50-80 ms on a
// virtual machine), in one step a millisecond or two. Only advice: nothing
// changes where the system refuses it.
void reserve_large(std::string& s, std::size_t bytes);
// The same for a fresh buffer of at least `min` bytes that will be written
// whole (the pages it maps are all used).
void reserve_large(std::string& s, std::size_t bytes, std::size_t min);

}  // namespace mvd::platform
