#include "models/storage/migration_state.hpp"

#include <mutex>

namespace mvd::models {
namespace {

std::mutex status_mutex;
MigrationStatus& status() {
  static auto* s = new MigrationStatus();
  return *s;
}
std::atomic<bool> move_running{false};

}  // namespace

std::atomic<bool>& migration_cancel_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void set_migration_status(bool active, std::string_view phase, std::uint64_t completed, std::uint64_t total) {
  std::lock_guard lock(status_mutex);
  auto& s = status();
  s.active = active;
  s.phase = std::string(phase);
  s.completed = completed;
  s.total = total;
}

MigrationStatus storage_migration_status() {
  std::lock_guard lock(status_mutex);
  return status();
}

MigrationStatus storage_migration_cancel() {
  migration_cancel_flag().store(true);
  {
    std::lock_guard lock(status_mutex);
    auto& s = status();
    if (s.active) {
      s.phase = "cancelled";
      s.active = false;
    }
  }
  return storage_migration_status();
}

StorageMoveScope::StorageMoveScope() { move_running.store(true); }
StorageMoveScope::~StorageMoveScope() { move_running.store(false); }

bool storage_move_running() { return move_running.load(); }

bool storage_migration_busy() { return storage_move_running() || storage_migration_status().active; }

void reset_migration_state_for_tests() {
  {
    std::lock_guard lock(status_mutex);
    status() = {};
  }
  migration_cancel_flag().store(false);
  move_running.store(false);
}

}  // namespace mvd::models
