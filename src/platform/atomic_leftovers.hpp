// Temporaries of atomic writes that a kill cut short: named as the atomic
// writer names them ("<name>.<pid>.<counter>.mvd-tmp", the start of a long
// name with a "~" for <name>), left beside their
// target when the process ended between their creation and their rename.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/private_files.hpp"

namespace mvd::platform {

// The name has that exact form (a non-empty name, two runs of digits, the
// ".mvd-tmp" ending).
bool is_atomic_temp_name(std::string_view name);

// Removes the regular files of the open folder `folder` (not in its
// subfolders; links are never followed) whose name `pid_of` reads as a
// temporary of the process it gives, except those of this process unless
// `own_too` (the caller knows no write of its own is under way there) and
// those of another process still running (its save is under way); the
// paths removed, named under `folder.path`.
std::vector<std::filesystem::path> remove_temps_in(
    const OwnFolder& folder, const std::function<std::optional<std::string_view>(std::string_view)>& pid_of,
    bool own_too = false);
// The same for the atomic writer's temporaries.
std::vector<std::filesystem::path> remove_atomic_temps_in(const OwnFolder& folder);
// The same for the folder at `folder`, opened as named.
std::vector<std::filesystem::path> remove_atomic_temps(const std::filesystem::path& folder);

// Of the entries of `folder` whose name `matches` (folders when `folders`,
// else regular files; links never count), keeps the newest `keep` by
// modification time (then by name) and removes the others, a folder with
// all it holds; the paths removed.
std::vector<std::filesystem::path> remove_all_but_newest(const std::filesystem::path& folder,
                                                         const std::function<bool(std::string_view)>& matches,
                                                         bool folders, std::size_t keep);

}  // namespace mvd::platform
