// JSON Pointer lookups (RFC 6901): "/a/b~1c/0" names member "b/c" of member
// "a", then element 0. "~1" stands for "/" and "~0" for "~"; an array index
// is decimal without leading zeros. The empty pointer names the whole value.
#pragma once

#include <string_view>

#include "records/json/value.hpp"

namespace mvd::json {

// The value the pointer names, or nullptr when it names nothing (a missing
// member or element, a step into a scalar, or a text that is not a pointer).
const Value* pointer(const Value& root, std::string_view pointer_text);
Value* pointer(Value& root, std::string_view pointer_text);

}  // namespace mvd::json
