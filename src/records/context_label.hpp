// The program's one label of a context size: "16K" for a non-zero multiple
// of 1024, else the token count in decimal.
#pragma once

#include <cstdint>
#include <string>

namespace mvd {

std::string context_size_label(std::uint32_t tokens);

}  // namespace mvd
