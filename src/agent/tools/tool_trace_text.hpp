// The short detail of a tool call in the task activity log: which path,
// query, tab or action the call was about, never the call's full arguments.
// It quotes at most one argument, cuts a search query to 80 characters,
// counts the edits of a patch instead of quoting them and quotes nothing for
// the web tools.
#pragma once

#include <string>
#include <string_view>

#include "records/json/value.hpp"

namespace mvd {

// `name` is the tool name the model called, matched byte for byte; `args`
// the call's parsed arguments (anything but an object counts as an empty
// one). Never fails.
std::string tool_trace_arguments(std::string_view name, const json::Value& args);

}  // namespace mvd
