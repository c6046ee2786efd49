// A bounded picture of a workspace: one depth-first walk in sorted order
// (at most depth 4 below the root and 300 files, build and dependency
// folders never entered, nothing followed out of the root) gives the files
// and the first eight project manifests. Presented as the overview, the
// file listing tool and the project inspection tool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/result.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd::workspace {

inline constexpr int kWalkMaxDepth = 4;
inline constexpr std::size_t kWalkMaxFiles = 300;
inline constexpr std::size_t kMaxManifests = 8;
inline constexpr std::size_t kManifestExcerptBytes = 8'192;

// The overview of the folder named by `workspace` (untrimmed): only the
// root check can fail it.
Result<WorkspaceOverview> build_workspace_overview(std::string_view workspace);

// Walks `folder` (canonical, inside `root`) at `depth` into `out`.
// Folders that cannot be listed and entries that cannot be resolved inside
// the root are left out; limits set out.truncated.
void walk_workspace_tree(const std::filesystem::path& root, const std::filesystem::path& folder, int depth,
                         WorkspaceOverview& out);

Result<WorkspaceToolResult> list_workspace_tree(std::string_view workspace);
Result<WorkspaceToolResult> inspect_workspace_project(std::string_view workspace);

}  // namespace mvd::workspace
