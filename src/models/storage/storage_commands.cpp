#include "models/storage/storage_commands.hpp"

#include "models/storage/migration_state.hpp"
#include "models/storage/part_removal.hpp"
#include "models/storage/store_deletion.hpp"
#include "models/storage/store_listing.hpp"

namespace mvd::models {

void bind_storage_commands(ipc::CommandRegistry& r) {
  using ipc::arg;
  r.bind("storage_migration_status", [] { return storage_migration_status(); });
  r.bind("storage_migration_cancel", [] { return storage_migration_cancel(); });
  r.bind(
      "storage_remove_part", [](std::string path, bool confirm) { return storage_remove_part(path, confirm); },
      arg<std::string>("path"), arg<bool>("confirm"));
}

void bind_model_store_commands(ipc::CommandRegistry& r) {
  using ipc::arg;
  r.bind("model_store_list", [] { return model_store_list(); });
  r.bind("model_store_import", [](std::string path) { return model_store_import(path); }, arg<std::string>("path"));
  r.bind(
      "model_store_delete",
      [](std::string id, std::optional<std::string> path) { return model_store_delete(id, path); },
      arg<std::string>("id"), arg<std::optional<std::string>>("path"));
}

}  // namespace mvd::models
