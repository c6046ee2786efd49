/*
 * Writes the records as compact JSON through the codec and builds refused results, in which every
 * field but tool and reason keeps its declared default.
 */
#include "workspace/files/workspace_records.hpp"

#include <utility>

namespace mvd::workspace {

std::string workspace_tool_result_to_json(const WorkspaceToolResult& result) { return codec::to_compact(result); }

std::string workspace_overview_to_json(const WorkspaceOverview& overview) { return codec::to_compact(overview); }

WorkspaceToolResult failed_tool_result(std::string tool, std::string reason) {
  WorkspaceToolResult r;
  r.tool = std::move(tool);
  r.reason = std::move(reason);
  return r;
}

}  // namespace mvd::workspace
