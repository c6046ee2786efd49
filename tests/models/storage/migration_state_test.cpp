// The migration state: its transitions, the cancel flag, and the busy guard
// through the tail of a cancelled move.
#include <gtest/gtest.h>

#include "models/storage/migration_state.hpp"
#include "records/codec/codec.hpp"

namespace mvd {
namespace {

using models::MigrationStatus;

// The state is the process's own: every test starts from, and leaves, the
// state at start-up.
class MigrationState : public ::testing::Test {
 protected:
  void SetUp() override { models::reset_migration_state_for_tests(); }
  void TearDown() override { models::reset_migration_state_for_tests(); }
};

TEST_F(MigrationState, Transitions) {
  EXPECT_EQ(codec::to_compact(models::storage_migration_status()),
            R"({"active":false,"phase":"","completed":0,"total":0,"detail":""})");
  EXPECT_EQ(models::storage_migration_cancel(), MigrationStatus{}) << "a cancel with no move changes nothing";
  // The flag outlives a cancel that had nothing to stop, so a move has to clear it before it
  // starts or it would see itself cancelled.
  EXPECT_TRUE(models::migration_cancel_flag().load()) << "but sets the flag";

  // The rows run in order on one state, so each expected status depends on the rows before it. A
  // cancel turns an active move into "cancelled" and keeps its counts at 100 of 300; on a state
  // that is not active it changes nothing. In cancel rows the set member is not used.
  const struct {
    const char* event;
    bool cancel;  // else set_migration_status with the four members
    MigrationStatus set;
    MigrationStatus expected;
  } rows[] = {
      {"a move passes its guards", false, {true, "moving", 0, 300, ""}, {true, "moving", 0, 300, ""}},
      {"a file is moved", false, {true, "moving", 100, 300, ""}, {true, "moving", 100, 300, ""}},
      {"cancel while active", true, {}, {false, "cancelled", 100, 300, ""}},
      {"cancel again", true, {}, {false, "cancelled", 100, 300, ""}},
      {"the move records its failure", false, {false, "failed", 100, 300, ""}, {false, "failed", 100, 300, ""}},
      {"a new move", false, {true, "moving", 0, 50, ""}, {true, "moving", 0, 50, ""}},
      {"the last file is done", false, {false, "available", 50, 50, ""}, {false, "available", 50, 50, ""}},
      {"cancel after the end", true, {}, {false, "available", 50, 50, ""}},
  };
  for (const auto& row : rows) {
    if (row.cancel) {
      // The cancel's own answer is checked here and the stored status after it, as the two must
      // agree.
      EXPECT_EQ(models::storage_migration_cancel(), row.expected) << row.event;
    } else {
      models::set_migration_status(row.set.active, row.set.phase, row.set.completed, row.set.total);
    }
    EXPECT_EQ(models::storage_migration_status(), row.expected) << row.event;
  }
}

TEST_F(MigrationState, BusyThroughTheTailOfACancelledMove) {
  EXPECT_FALSE(models::storage_migration_busy());
  {
    // Busy has two sources, this scope and an active status. The scope covers the stretches where
    // the status does not say active: before the first write and after a cancel.
    models::StorageMoveScope move;
    EXPECT_TRUE(models::storage_migration_busy()) << "past its guards, before the status is written";
    // Cleared before the status goes active, so that a cancel from here on is the one the move
    // sees.
    models::migration_cancel_flag().store(false);
    models::set_migration_status(true, "moving", 0, 10);
    models::storage_migration_cancel();
    EXPECT_FALSE(models::storage_migration_status().active);
    EXPECT_TRUE(models::storage_migration_busy()) << "the current file and its index writes still run";
    // The cancelled move still writes its end, replacing "cancelled" with "failed", while the
    // scope is open.
    models::set_migration_status(false, "failed", 0, 10);
    EXPECT_TRUE(models::storage_migration_busy()) << "until the command answers";
  }
  // The scope has closed and the last status is not active, so neither source is left.
  EXPECT_FALSE(models::storage_migration_busy());
  models::set_migration_status(true, "moving", 0, 10);
  EXPECT_TRUE(models::storage_migration_busy()) << "an active status alone";
}

}  // namespace
}  // namespace mvd
