// Parsing JSON text into a generic value.
#pragma once

#include <string_view>

#include "platform/result.hpp"
#include "records/json/fault.hpp"
#include "records/json/value.hpp"

namespace mvd::json {

// The whole text must be one value with only white space around it.
Status parse_into(std::string_view text, Value& out);
// As above; the error is the fault's text ("... at line L column C").
Result<Value> parse(std::string_view text);

}  // namespace mvd::json
