// Deleting one interrupted download's partial file (a name ending in
// ".part") after the user confirmed it, only inside a known storage root and
// never through a link.
#pragma once

#include <string_view>

#include "platform/result.hpp"

namespace mvd::models {

// The candidate roots in order: every store root, then the cache, model and
// vision roots; the file is removed in the folder the accepting root's guard
// opened. The answers are short texts the page shows after its own prefix.
Result<void> storage_remove_part(std::string_view path, bool confirm);

}  // namespace mvd::models
