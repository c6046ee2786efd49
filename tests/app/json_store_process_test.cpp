// The store against real failures: a saving process killed at random
// moments, and a file system that runs out of space.
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "app/child_process.hpp"
#include "app/json_store.hpp"
#include "app/note_record.hpp"
#include "support/small_file_system.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using mvd::test::make_note;
using mvd::test::Note;
using mvd::test::TempDir;

namespace {

// A note must be whole: its text agrees with its numbers.
::testing::AssertionResult whole(const Note& n) {
  if (n.text == mvd::test::note_text(n.round, n.seq)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "mixed note: " << n.text;
}

}  // namespace

TEST(JsonStoreCrash, KilledSaverNeverLeavesTheStoreWithoutAGoodCopy) {
  TempDir t;
  const fs::path store = t / "saved-tasks.json";
  ASSERT_TRUE(mvd::json_save(store, make_note(0, 0, 40)).ok());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pause_us(0, 25000);

  Note last = make_note(0, 0);
  int rounds = 0, moved_on = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && rounds < 300) {
    ++rounds;
    mvd::test::ChildProcess child({MVD_STORE_CHILD, "save-loop", store.string(), std::to_string(rounds)});
    ASSERT_TRUE(child.started());
    // One whole save first, so that every round also kills a later save at
    // some point of its sequence.
    ASSERT_TRUE(child.read_byte(std::chrono::seconds(10)).has_value()) << "round " << rounds;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    const int status = child.kill_group();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the saver stopped by itself, status " << status;

    auto now = mvd::json_read<Note>(store);
    ASSERT_TRUE(now.has_value()) << "round " << rounds << ": store file does not read";
    ASSERT_TRUE(whole(now->value));
    EXPECT_EQ(now->value.round, static_cast<std::uint64_t>(rounds));
    ASSERT_GE(now->value.key(), last.key()) << "round " << rounds << " went backwards";
    if (now->value.seq > 0) ++moved_on;
    // Each generation that is there reads, and holds what came before.
    Note newer = now->value;
    for (unsigned n = 1; n <= mvd::kJsonBackupGenerations; ++n) {
      if (!mvd::json_backup_exists(store, n)) continue;
      auto g = mvd::json_read<Note>(mvd::json_backup_path(store, n));
      ASSERT_TRUE(g.has_value()) << "round " << rounds << ": generation " << n << " does not read";
      ASSERT_TRUE(whole(g->value));
      ASSERT_LE(g->value.key(), newer.key()) << "round " << rounds << ": generation " << n << " is newer";
      newer = g->value;
    }
    last = now->value;
  }
  RecordProperty("rounds", rounds);
  RecordProperty("rounds_past_first_save", moved_on);
  EXPECT_GE(rounds, 20);
  EXPECT_GT(moved_on, 0) << "no round got past its first save";
  // Only the store, its generations and the temporary files of interrupted
  // writes may be there.
  for (const auto& e : fs::directory_iterator(t.path())) {
    const std::string name = e.path().filename().string();
    const bool known = name == "saved-tasks.json" || name == "saved-tasks.json.bak" ||
                       name == "saved-tasks.json.bak.2" || name == "saved-tasks.json.bak.3" ||
                       name.ends_with(".mvd-tmp");
    EXPECT_TRUE(known) << name;
  }
}

namespace {

}  // namespace

TEST(JsonStoreFullDisk, SaveFailsWithTheSystemsTextAndThePreviousFileStays) {
  TempDir t;
  mvd::test::SmallFileSystem small(t / "small", "64k");
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << small.error();

  const fs::path store = t / "small" / "saved-tasks.json";
  const Note first = make_note(0, 1, 2), second = make_note(0, 2, 2);
  ASSERT_TRUE(mvd::json_save(store, first).ok());
  ASSERT_TRUE(mvd::json_save(store, second).ok());

  const Note huge = make_note(0, 3, 2000);  // about 250 KB
  auto saved = mvd::json_save(store, huge);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), std::error_code(ENOSPC, std::system_category()).message());

  auto kept = mvd::json_read<Note>(store);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->raw, mvd::codec::to_pretty(second));
  for (const auto& e : fs::directory_iterator(t / "small")) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".mvd-tmp")) << e.path();
  }
  // Space again: the next save goes through.
  auto next = mvd::json_save(store, make_note(0, 4, 2));
  EXPECT_TRUE(next.ok()) << next.message();
  auto loaded = mvd::json_load<Note>(store);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, make_note(0, 4, 2));
}
