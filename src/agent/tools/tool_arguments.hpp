// The arguments of a model's tool call, read the same way by the capability
// probe and the tool loop.
#pragma once

#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd {

// An object, a text holding one (a code fence around it allowed), or
// "TOOL_ARGUMENTS_INVALID".
Result<json::Value> parse_tool_arguments(const json::Value* arguments);

}  // namespace mvd
