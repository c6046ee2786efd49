/*
 * Keeps storage moves, server starts and preset or role changes out of each other's way, and
 * publishes a move's progress. A move takes the start gate exclusively, records its resolved
 * folders in a shared list and lets the gate go; the list then refuses later passes until the hold
 * is destroyed. A pass keeps the gate shared for its whole life, so a move waits for it. Code that
 * needs both locks takes the gate before held_lock.
 */
#include "models/storage/migration_state.hpp"

#include <algorithm>
#include <mutex>

#include "app/message_catalog.hpp"
#include "models/storage/store_paths.hpp"

namespace mvd::models {
namespace {

namespace fs = std::filesystem;

// Exclusive for a move taking its hold, shared by starts and changes passing.
std::shared_mutex& start_gate() {
  // Allocated once and never deleted, so a pass dropped while the process exits still finds a live
  // mutex.
  static auto* gate = new std::shared_mutex();
  return *gate;
}
std::mutex held_lock;
std::vector<fs::path>& held_roots() {
  static auto* roots = new std::vector<fs::path>();
  return *roots;
}

// Resolves links in the part of the path that exists and keeps the rest as text, so a file not yet
// created can still be compared. On an error the normalized text stands in.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(p, ec), ec);
  return ec ? p.lexically_normal() : out;
}

bool inside(const fs::path& file, const fs::path& root) { return path_rest(root.native(), file.native()).has_value(); }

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
    // This lock must end with the block: storage_migration_status() below takes the same
    // non-recursive mutex.
    std::lock_guard lock(status_mutex);
    auto& s = status();
    if (s.active) {
      s.phase = "cancelled";
      s.active = false;
    }
  }
  return storage_migration_status();
}

StorageMoveHold::StorageMoveHold(StorageMoveHold&& other) noexcept : roots_(std::exchange(other.roots_, {})) {}

StorageMoveHold& StorageMoveHold::operator=(StorageMoveHold&& other) noexcept {
  if (this != &other) {
    // Takes over the roots held so far and releases them when it goes out of scope; overwriting
    // roots_ alone would leave them in the shared list for good.
    StorageMoveHold dropped(std::move(*this));
    roots_ = std::exchange(other.roots_, {});
  }
  return *this;
}

// An empty or moved-from hold releases nothing. One list entry goes per root: if two spellings
// both resolved to /m, take() listed /m twice and both are erased here.
StorageMoveHold::~StorageMoveHold() {
  if (roots_.empty()) return;
  std::lock_guard lock(held_lock);
  auto& held = held_roots();
  for (const auto& root : roots_)
    if (auto at = std::find(held.begin(), held.end(), root); at != held.end()) held.erase(at);
}

Result<StorageMoveHold> StorageMoveHold::take(std::vector<fs::path> roots,
                                              const std::function<std::optional<std::string>()>& refusal) {
  // Waits until every outstanding pass is dropped. `refusal` runs under this lock, so it must not
  // ask for a pass itself.
  std::unique_lock gate(start_gate());
  if (auto why = refusal()) return fail(std::move(*why));
  StorageMoveHold hold;
  for (auto& root : roots) hold.roots_.push_back(resolved(root));
  std::lock_guard lock(held_lock);
  for (const auto& root : hold.roots_) held_roots().push_back(root);
  return hold;
}

Result<StoragePass> storage_start_pass(const std::vector<fs::path>& files) {
  std::shared_lock gate(start_gate());
  std::lock_guard lock(held_lock);
  for (const auto& file : files) {
    if (file.empty()) continue;
    const fs::path real = resolved(file);
    // Both forms are tested because a link may lead out of a held folder: with /m held and
    // /m/a.gguf pointing to /other/a.gguf, only the text form matches.
    for (const auto& root : held_roots())
      if (inside(real, root) || inside(file.lexically_normal(), root))
        return fail(i18n_translate("storage.move_holds_start", {{"file", file.string()}, {"root", root.string()}}));
  }
  return StoragePass(std::move(gate));
}

Result<StoragePass> storage_change_pass() {
  std::shared_lock gate(start_gate());
  std::lock_guard lock(held_lock);
  if (!held_roots().empty())
    return fail(i18n_translate("storage.move_holds_change", {{"root", held_roots().front().string()}}));
  return StoragePass(std::move(gate));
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
