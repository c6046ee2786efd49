// Helpers of the agent's patch proposals.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mvd {

// The refusal of one edit of a proposal, as compact JSON with its keys in
// alphabetical order: {"code":…,"message":…,"path":…,"replacement":N|null}.
std::string patch_edit_error_json(std::string_view code, std::string_view path,
                                  std::optional<std::size_t> replacement, std::string_view message);

}  // namespace mvd
