// Two read-only searches over the files that the workspace listing gives:
// file names containing a text (full Unicode lower-casing), and lines
// containing a text (ASCII letters folded) under byte and match budgets,
// saying plainly when the answer may be incomplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/result.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd::workspace {

inline constexpr std::size_t kFileNameHits = 300;
inline constexpr std::uint64_t kSearchFileBytes = 4'194'304;
inline constexpr std::uint64_t kSearchTotalBytes = 33'554'432;
inline constexpr std::size_t kTextMatches = 50;
inline constexpr std::size_t kSnippetChars = 240;
inline constexpr std::size_t kSnippetLead = 80;

inline constexpr std::string_view kPartialSearchNotice =
    "Partial read-only search: file, byte or match limits were reached, or a file was unreadable. No matches does "
    "not prove absence. Use read_range for a known file. Scan limits: 4 MiB per file, 32 MiB total.";

Result<WorkspaceToolResult> search_workspace_file_names(std::string_view workspace, std::string_view query);

// How the text search opens a listed file for reading (open_for_reading).
using ReadOpener = Result<platform::FileHandle> (*)(const WorkspaceFile& file);

Result<WorkspaceToolResult> find_workspace_text(std::string_view workspace, std::string_view query,
                                                ReadOpener open = open_for_reading);

}  // namespace mvd::workspace
