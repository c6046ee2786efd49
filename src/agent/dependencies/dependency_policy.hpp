// Where dependency changes may happen, and how the manifest files that an
// install changed are recorded. A workspace qualifies only when it is
// itself one of the apply sandbox roots (read anew on every call) and its
// canonical path holds none of the protected words. The record turns the
// changed manifest and lock files into a change set that is already
// applied, numbered and stored as a cycle of its task's history.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/change_set.hpp"

namespace mvd {

// Lower-case words that no dependency workspace path may contain: the
// product, the managed runtime's own folder, and guardrail components.
inline constexpr std::string_view kProtectedWorkspaceWords[] = {"mirvalde", "mvd-local-gguf", "guardrail"};

// The canonical workspace folder, or the workspace check's own failure text
// ("workspace is required", "Workspace inaccessible: …", "workspace is not
// a directory"), or DEPENDENCY_SANDBOX_ONLY.
Result<std::filesystem::path> dependency_workspace_policy(std::string_view workspace);

// One manifest or lock file that an install run changed.
struct DependencyFileChange {
  std::string path;     // relative to the workspace, "/" or "\"
  std::string summary;  // becomes the file change's diff text
  std::optional<std::string> previous;  // content before the install; none when there was no file
};

inline constexpr std::string_view kManifestPathRejected = "manifest path rejected";

// The applied change set of the changes (in their order), numbered with
// assign_cycle (1 at least) and saved in the task history. Fails with the
// text of canonical_workspace_dir, or "manifest path rejected" for a path
// with "..", a leading "/" or a ":", recording nothing.
Result<TaskChangeSet> record_dependency_manifest_changes(std::string_view request_id, std::string_view task_id,
                                                         std::string_view workspace,
                                                         std::span<const DependencyFileChange> changes);

}  // namespace mvd
