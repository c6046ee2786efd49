// The workspace root check: the folder text that the page or a task carries,
// turned into the canonical folder it names, or refused with the text that
// callers pass on unchanged. Stateless; reads the file system on every call.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.hpp"

namespace mvd {

// Trims Unicode white space; "workspace is required" when nothing is left;
// the canonical path (every link, "." and ".." resolved), or
// "Workspace inaccessible: " and the system's text; "workspace is not a
// directory" when it names anything but a folder.
Result<std::filesystem::path> require_workspace_dir(std::string_view workspace);

// The same folder check as the apply step makes it, with its own texts:
// trimmed, canonical, "workspace is inaccessible: " and the system's text
// (an empty text included), or "workspace is not a directory".
Result<std::filesystem::path> canonical_workspace_dir(std::string_view workspace);

}  // namespace mvd
