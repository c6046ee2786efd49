// The agent's nine administration tools. They change nothing and open no
// connection: a call is checked like the user's request and answered with
// its preview and "Confirmation requise"; the user alone carries a change
// out, from the page.
#pragma once

#include <string_view>

#include "records/json/value.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

bool is_remote_admin_tool(std::string_view tool);

workspace::WorkspaceToolResult handle_remote_admin_tool(std::string_view workspace, std::string_view tool,
                                                        const json::Value& arguments);

}  // namespace mvd
