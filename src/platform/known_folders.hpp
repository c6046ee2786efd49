// Folders the system knows about: the per-user application data home and the
// folder of the running executable.
#pragma once

#include <filesystem>
#include <optional>

namespace mvd::platform {

// The base folder of per-user application data: LOCALAPPDATA when it is set
// (as it stands, even empty), else $XDG_DATA_HOME when it is an absolute path,
// else $HOME/.local/share; nothing when none of them applies. The caller
// appends its own folder name.
std::optional<std::filesystem::path> local_app_data_dir();

// The running executable's path (/proc/self/exe) and its folder.
std::optional<std::filesystem::path> executable_path();
std::optional<std::filesystem::path> executable_dir();

}  // namespace mvd::platform
