// The JSON table behind the tool catalogue (src/agent/tools/tool_definitions.json,
// embedded at build time) and its well-formedness check. The table holds
// "order", the defined names in offering order, and "definitions", each with
// the "names" that share it, its "description" and its "parameters" schema.
// The catalogue never checks the table while running; a test does, so that a
// malformed table fails the build's tests instead of a task.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mvd {

// The table's exact bytes.
std::string_view embedded_tool_definitions_text();

// Every fault of a table text, one line each; empty when it is well formed.
// Faults: text that does not parse, a name defined twice or not in "order",
// an "order" name without a definition, a schema key or type outside the
// subset the agent models are given, a `required` name that is not a property.
std::vector<std::string> tool_table_problems(std::string_view table_text);

}  // namespace mvd
