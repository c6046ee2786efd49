/*
 * Shortens exact non-zero multiples of 1024: 16384 gives "16K", 1000 stays "1000".
 */
#include "records/context_label.hpp"

namespace mvd {

std::string context_size_label(std::uint32_t tokens) {
  if (tokens != 0 && tokens % 1024 == 0) return std::to_string(tokens / 1024) + "K";
  return std::to_string(tokens);
}

}  // namespace mvd
