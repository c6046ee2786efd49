#include "models/storage/storage_commands.hpp"

#include "models/storage/migration_state.hpp"

namespace mvd::models {

void bind_storage_commands(ipc::CommandRegistry& r) {
  r.bind("storage_migration_status", [] { return storage_migration_status(); });
  r.bind("storage_migration_cancel", [] { return storage_migration_cancel(); });
}

}  // namespace mvd::models
