// A JSON text made ASCII for a script engine.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mvd::json {

// A JSON text (valid UTF-8) with every character past ASCII written as its
// \u escape (two for one past U+FFFF), from `first_high` on, the first byte
// past ASCII: it reads as the same values. A script engine takes an ASCII
// text as it stands instead of widening a large one to two bytes a
// character.
std::string escaped_past_ascii(std::string_view text, std::size_t first_high);

}  // namespace mvd::json
