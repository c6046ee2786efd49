// What the local runtime host needs to know of the managed runtime package
// `mvd-local-gguf`: where it is looked for, whether a folder holds one, and
// which executable serves a back end. Only the lookup is here; checking the
// package's files against its digests is not.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mvd {

// MVD_MANAGED_RUNTIME_DIR alone when set and not blank; else the folders
// beside the executable ("Runtime Local MVD", "resources/mvd-local-gguf",
// "mvd-local-gguf").
std::vector<std::filesystem::path> managed_runtime_search_dirs();

// True when some folder holds a regular file "runtime-manifest.json".
bool managed_runtime_present(const std::vector<std::filesystem::path>& dirs);

// "available" when some folder holds the manifest, else "missing".
std::string managed_runtime_status(const std::vector<std::filesystem::path>& dirs);

// The canonical path of the executable that serves `backend` (a key of 1 to
// 32 characters: a lower-case letter, then lower-case letters, digits, "_"
// or "-"), from the first folder whose manifest offers it as a regular file;
// else the text of "fit.backend_missing".
Result<std::filesystem::path> managed_runtime_executable_for_backend(const std::vector<std::filesystem::path>& dirs,
                                                                     std::string_view backend);

}  // namespace mvd
