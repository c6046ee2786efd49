// The start-up storage check: a folder beside the executable that holds
// "stockage.mvd.json" is the installation's own data folder, and is laid out
// (its seven folders, the storage configuration, the list of former and new
// locations, the ready marker) before anything else of the program starts.
//
// The data of an earlier installation (the former data folder, the model
// folders and storage locations its configuration names, the web view's
// former folder) is brought in first, file by file with verification; no
// source is ever changed, moved or removed. The whole plan is built and the
// free space checked before anything is written; progress goes to
// "stockage.mvd.transfert.json", so that a run after an interrupted one
// moves differing destinations aside instead of refusing them.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "app/installation_transfer.hpp"
#include "platform/result.hpp"
#include "records/json/value.hpp"

namespace mvd {

// Called once at start, in both modes. Without "stockage.mvd.json" (a
// regular file) beside the executable it succeeds without touching any
// file; otherwise it runs organise_installation_storage with the former
// folders "Mirvalde" and "local.mirvalde.app" of the per-user data home.
// The error message otherwise.
Result<void> resolve_installation_data_dir();

// Turns the marked installation folder into a ready installation data
// folder; at once when it is one already. Each file is replaced in one
// step, the ready marker last. `former_web` goes to
// "Cache et téléchargements temporaires/Interface"; an entry of that name in
// `former_data` is left to it.
Result<void> organise_installation_storage(const std::filesystem::path& installation,
                                           const std::optional<std::filesystem::path>& former_data,
                                           const std::optional<std::filesystem::path>& former_web);


// Appends the file (or, for a folder, every file below it) to the plan,
// each under `destination`; a link anywhere is refused.
Result<void> plan_transfer(const std::filesystem::path& source, const std::filesystem::path& destination,
                           bool rewrite, std::vector<TransferItem>& plan);

// Appends the folders of the existing .gguf files that the model keys of
// `value` name, at any depth.
void collect_model_folders(const json::Value& value, std::vector<std::filesystem::path>& folders);

// The transfer state says an earlier run stopped while copying.
bool transfer_unfinished(const json::Value& state);

}  // namespace mvd
