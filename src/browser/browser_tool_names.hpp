// The agent's browser tool family by name, and the short argument text the
// tool loop records and shows for a call: the address normalised, typed
// text replaced by its length and credentials left out.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "records/json/value.hpp"

namespace mvd::browser {

std::span<const std::string_view> browser_tool_names();
// Exact comparison: case counts and no trimming.
bool is_browser_tool(std::string_view name);
// Compact JSON, keys in byte order; at most 500 bytes for a browser tool.
std::string redacted_browser_tool_args(std::string_view tool, const json::Value& arguments);

}  // namespace mvd::browser
