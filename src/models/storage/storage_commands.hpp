// The commands whose bodies live in this library: the storage commands (the
// status of the locations, the preparation and change of one, the migration
// state's status and cancel, the removal of a partial download, the move
// of one unknown model file, the opening of a location and the audit of
// the model files, the former and new locations of a prepared installation)
// and the model store's listing, import and deletion, which belong to the
// model sources.
#pragma once

#include <string>
#include <vector>

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"

namespace mvd::models {

// The pairs of former and new locations of a prepared installation folder
// (never an error: empty when there are none).
std::vector<std::vector<std::string>> handle_storage_migration_paths();

void bind_storage_commands(ipc::CommandRegistry& registry, RunTime& run_time);
void bind_model_store_commands(ipc::CommandRegistry& registry);

}  // namespace mvd::models
