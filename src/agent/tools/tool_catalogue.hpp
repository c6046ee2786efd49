// mvd_agent_tools (src/agent/tools/): the agent's tools: catalogue and
// definitions, tool sets, intent matchers, the agent prompt, tool-call intake,
// read steps, tool results and their texts. Calls mvd_agent_changes,
// mvd_agent_tasks, mvd_agent_front and the libraries below them.
//
// The agent tool catalogue: for a tool name, the definition the agent model
// is shown in a chat request ({"function":{"description","name",
// "parameters"},"type":"function"}), and the filter that fits an ordered
// name list to the workspace kind. The catalogue decides neither which tools
// a task is offered nor whether a call may run; it is pure data, read from
// the table built into the program, and safe to call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/function_ref.hpp"
#include "records/json/value.hpp"

namespace mvd {

// The 56 defined names: the agent-mode tools first (1 to 46), then the web
// and browser tools in the order in which they are appended (47 to 56).
const std::vector<std::string>& defined_tool_names();

// The definition of one tool. The name must match a defined one byte for
// byte; any other name gets a definition of its own with the description
// "Unavailable." and an empty object schema. Never fails.
json::Value tool_definition(std::string_view name);

// One definition per name, in order, repeats kept; a value of the caller's.
json::Value tool_definitions(std::span<const std::string> names);

// The compact JSON text of tool_definitions(names), the form sent in every
// chat request. Texts are kept per name list, so asking again for the same
// list costs a copy.
std::string tool_definitions_text(std::span<const std::string> names);

// Tells whether the SSH profile behind an "ssh:" workspace has Docker.
using DockerAvailable = FunctionRef<bool(std::string_view workspace)>;

// The names that fit the workspace, in input order: an SSH workspace drops
// the local terminal and preview tools, a local one drops the remote tools,
// and every name holding "docker" goes unless the SSH profile has Docker.
// `docker_available` is asked only for an SSH workspace.
std::vector<std::string> filter_tools_for_workspace(std::span<const std::string> names, std::string_view workspace,
                                                    DockerAvailable docker_available);

}  // namespace mvd
