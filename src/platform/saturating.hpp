// Byte and count sums that stop at the largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace mvd::platform {

constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace mvd::platform
