// The checks every workspace operation goes through before it touches a
// file: the root check (the folder string to its canonical root, or a
// refusal), the resolution of a relative path to an existing regular file
// inside that root, the resolution of a path where a new file is to be
// made, and the relative display form ("src/app/main.rs") in which every
// tool names a file.
//
// Containment is tested on canonical paths, component by component, exact
// case. A file is resolved by opening it (O_PATH: nothing blocks, nothing is
// read) and testing the opened file's own path, so no link leads out of the
// root even when the tree changes between the test and the read: readers go
// through that descriptor (open_for_reading), never the path again.
//
// All functions are stateless; refusals are plain texts that callers pass
// on unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/atomic_file.hpp"
#include "platform/result.hpp"
#include "workspace/files/workspace_root.hpp"

namespace mvd::workspace {

// A file inside the workspace: its canonical path and its display path.
struct ResolvedFile {
  std::filesystem::path full;
  std::string relative;
};

// A resolved regular file held open by an O_PATH descriptor.
struct WorkspaceFile {
  ResolvedFile file;
  platform::FileHandle handle;
};

// The workspace root check (trimmed, canonical, a folder) is
// require_workspace_dir in workspace_root.hpp.

// The same check as the overview makes it: untrimmed, and "Le workspace
// sélectionné n'est pas un dossier." for a path that is not a folder.
Result<std::filesystem::path> check_listing_root(std::string_view workspace);

// `relative` (trimmed, "\" read as "/") as an existing regular file inside
// `root` (a root that one of the checks above returned): "path is
// required", "path escapes the workspace", "file is absent".
Result<ResolvedFile> resolve_workspace_path(const std::filesystem::path& root, std::string_view relative);
// The same, keeping the file open so that it can be read without naming
// the path again.
Result<WorkspaceFile> open_workspace_file(const std::filesystem::path& root, std::string_view relative);

// `path` (any path, links followed) as a regular file whose opened path
// lies inside `root`: "path escapes the workspace", "file is absent".
Result<WorkspaceFile> open_file_within_root(const std::filesystem::path& root, const std::filesystem::path& path);

// The text of `path` when open_file_within_root accepts it and its bytes
// are valid UTF-8; none otherwise (read failures included).
std::optional<std::string> read_text_within_root(const std::filesystem::path& root,
                                                 const std::filesystem::path& path);

// A read-only descriptor (non-blocking open) of exactly the opened file;
// the system's text on failure.
Result<platform::FileHandle> open_for_reading(const WorkspaceFile& file);

// A folder opened (O_DIRECTORY) and checked, on the opened folder's own
// path, to lie inside `root`; with that path. The system's text, or "path
// escapes the workspace".
struct WorkspaceFolder {
  std::filesystem::path full;
  platform::FileHandle handle;
};
Result<WorkspaceFolder> open_folder_within_root(const std::filesystem::path& root, const std::filesystem::path& folder);

// Where a new file may be made, after the root check: the display path of
// the nearest existing folder (canonical, so a link to a folder gives the
// folder's own path) followed by the remaining components of the trimmed
// path, "\" read as "/", "." and empty components left out. Refused when
// something exists there ("path already exists" inside the root; a dangling
// link counts as something), or when the nearest existing ancestor lies
// outside the root.
Result<std::string> resolve_new_workspace_path(std::string_view workspace, std::string_view relative);

// The one display path of whatever file `relative` names, so that two
// spellings of one file compare equal: an existing entry's canonical path,
// else the form resolve_new_workspace_path gives. None when the path cannot
// be resolved inside `root`.
std::optional<std::string> workspace_path_identity(const std::filesystem::path& root, std::string_view relative);

// The canonical form of `path` when it can be resolved and lies inside
// `root`; none otherwise.
std::optional<std::filesystem::path> canonical_within_root(const std::filesystem::path& root,
                                                           const std::filesystem::path& path);

// `canonical` with the root's components taken off its front (the whole
// path when it does not start with them), invalid UTF-8 replaced, "\"
// turned into "/".
std::string workspace_relative_display(const std::filesystem::path& root, const std::filesystem::path& canonical);

// True when `canonical` is `root` or lies below it.
bool path_within_root(const std::filesystem::path& root, const std::filesystem::path& canonical);

// The text of the link `name` in the open folder `folder` (AT_FDCWD: a
// path); none on failure, errno set.
std::optional<std::string> link_text(int folder, const std::string& name);

// The path the kernel holds for an open descriptor (its canonical path).
std::optional<std::filesystem::path> descriptor_path(int fd);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The system's description of an errno value.
std::string system_text(int err);

}  // namespace mvd::workspace
