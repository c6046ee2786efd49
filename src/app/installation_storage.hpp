// The start-up storage check: a folder beside the executable that holds
// "stockage.mvd.json" is the installation's own data folder, and is laid out
// (its seven folders, the storage configuration, the list of former and new
// locations, the ready marker) before anything else of the program starts.
//
// Bringing the data of an earlier installation into that folder (the former
// data folder, the web view's former folder) is not done here: a marked
// folder with such data to bring in is refused with a message, and nothing
// is written or moved.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.hpp"

namespace mvd {

// Called once at start, in both modes. Without "stockage.mvd.json" (a
// regular file) beside the executable it succeeds without touching any
// file; otherwise it runs organise_installation_storage with the former
// folders "Mirvalde" and "local.mirvalde.app" of the per-user data home.
// The error message otherwise.
Result<void> resolve_installation_data_dir();

// Turns the marked installation folder into a ready installation data
// folder; at once when it is one already. Each file is replaced in one
// step, the ready marker last.
Result<void> organise_installation_storage(const std::filesystem::path& installation,
                                           const std::optional<std::filesystem::path>& former_data,
                                           const std::optional<std::filesystem::path>& former_web);

}  // namespace mvd
