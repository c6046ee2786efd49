// The state of a storage move: one process-wide MigrationStatus behind one
// lock, held only to copy or replace it, so that the status and cancel
// commands answer at once while a move runs; and the cancel flag beside it,
// which a move clears when it starts and reads before each file and chunk.
//
// A cancel marks the status inactive at once, while the move still removes
// the copies it made (or, past its last copy, finishes). Guards that must not let a second
// move or an index change start in that tail ask storage_migration_busy(),
// which also counts the move from its guards until its command answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

#include "records/codec/codec.hpp"

namespace mvd::models {

struct MigrationStatus {
  bool active = false;
  std::string phase;  // "", "moving", "available", "failed", "cancelled"
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::string detail;
  friend bool operator==(const MigrationStatus&, const MigrationStatus&) = default;
  static constexpr auto json_fields() {
    using S = MigrationStatus;
    return codec::record<S>("MigrationStatus", codec::field("active", &S::active), codec::field("phase", &S::phase),
                            codec::field("completed", &S::completed), codec::field("total", &S::total),
                            codec::field("detail", &S::detail));
  }
};

std::atomic<bool>& migration_cancel_flag();

// Replaces the four members under the lock; `detail` stays.
void set_migration_status(bool active, std::string_view phase, std::uint64_t completed, std::uint64_t total);
// A copy of the status.
MigrationStatus storage_migration_status();
// Sets the cancel flag; an active move is marked "cancelled" and inactive
// (counters kept). The status after the change.
MigrationStatus storage_migration_cancel();

// Held by a move from the moment it passes its guards until its command
// answers; not nested.
class StorageMoveScope {
 public:
  StorageMoveScope();
  ~StorageMoveScope();
  StorageMoveScope(const StorageMoveScope&) = delete;
  StorageMoveScope& operator=(const StorageMoveScope&) = delete;
};
bool storage_move_running();

// The folders a storage move takes files from, held from its guards until
// it answers: no model server starts from a file below them and no preset or
// role change begins meanwhile, so that no source is removed under a
// server. Taking the hold and passing a start or a change are exclusive:
// a start that passed is registered before a move can ask which servers
// run, and a move that holds its folders is seen by every later start.
class StorageMoveHold {
 public:
  StorageMoveHold() = default;
  StorageMoveHold(StorageMoveHold&& other) noexcept;
  StorageMoveHold& operator=(StorageMoveHold&& other) noexcept;
  StorageMoveHold(const StorageMoveHold&) = delete;
  StorageMoveHold& operator=(const StorageMoveHold&) = delete;
  ~StorageMoveHold();
  // Holds `roots` unless `refusal`, asked with every start and change kept
  // out, gives a text (a server running, a change under way): that text.
  static Result<StorageMoveHold> take(std::vector<std::filesystem::path> roots,
                                      const std::function<std::optional<std::string>()>& refusal);

 private:
  std::vector<std::filesystem::path> roots_;
};

// Held by a start from its check until its server is registered, or by a
// change while it marks itself begun; moves wait for it to be dropped.
class StoragePass {
 public:
  explicit StoragePass(std::shared_lock<std::shared_mutex> lock) : lock_(std::move(lock)) {}

 private:
  std::shared_lock<std::shared_mutex> lock_;
};
// The pass for a server that runs from `files` (its program, model and
// projector), or why not in French: one of them lies in a folder a move
// takes files from.
Result<StoragePass> storage_start_pass(const std::vector<std::filesystem::path>& files);
// The pass for a preset or role change, refused in French while a move holds
// any folder.
Result<StoragePass> storage_change_pass();
// `active`, or a move still inside its scope.
bool storage_migration_busy();
// The status, the cancel flag and the move mark as at start-up (tests
// sharing one process).
void reset_migration_state_for_tests();

}  // namespace mvd::models
