// The catalog payload the program carries inside itself: the bytes of
// builtin_catalog.json, a bare payload (no envelope, no signature), read
// with parse_product_catalog like any other. It has no fallback behind it,
// so its tests keep a build whose text does not pass from going out.
#pragma once

#include <string_view>

namespace mvd {

std::string_view builtin_catalog_text();

}  // namespace mvd
