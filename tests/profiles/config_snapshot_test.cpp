// Snapshots of configuration files with their generations, their restore,
// the change journal and its recovery at start, over real files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/atomic_file.hpp"
#include "profiles/config_snapshot.hpp"

#include "models/storage/migration_state.hpp"
#include "profiles/preset_switch.hpp"
#include "support/scoped_env.hpp"
#include "app/message_catalog.hpp"
#include "app/start_notices.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Runs the snapshot code on a scratch data folder. MVD_DATA_DIR points there, so the change
// journal's own path falls inside it too. The environment is declared after the folder and is thus
// undone before the folder goes.
class ConfigSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override { env.set("MVD_DATA_DIR", dir.path().string()); }
  // The writer is set through a free function and would outlive the test. Handing back an empty
  // one keeps a later test in the same process from restoring through a writer that fails on
  // purpose.
  void TearDown() override { set_snapshot_writer({}); }
  fs::path at(const std::string& name) const { return dir.path() / name; }
  test::TempDir dir;
  test::ScopedEnv env;
};

// Each path asked for yields four entries: the file, then .bak, .bak.2 and .bak.3. A missing one
// is recorded as nullopt rather than left out, since the restore needs to know what to remove.
// b.json shows that a missing file does not hide its generations.
TEST_F(ConfigSnapshotTest, TakesEachFileWithItsGenerations) {
  test::write_file(at("a.json"), "A0");
  // The literal is split because "\02" would be read as a single octal escape. The length 3 keeps
  // the NUL, which a plain C string would stop at, so the snapshot is shown to copy raw bytes.
  test::write_file(at("a.json.bak.2"), std::string("A\0" "2", 3));
  test::write_file(at("b.json.bak"), "B1");
  auto snap = snapshot_files({at("a.json"), at("b.json")});
  ASSERT_TRUE(snap.ok()) << snap.error().message;
  const ConfigSnapshot want = {
      {at("a.json").string(), "A0"},
      {at("a.json.bak").string(), std::nullopt},
      {at("a.json.bak.2").string(), std::string("A\0" "2", 3)},
      {at("a.json.bak.3").string(), std::nullopt},
      {at("b.json").string(), std::nullopt},
      {at("b.json.bak").string(), "B1"},
      {at("b.json.bak.2").string(), std::nullopt},
      {at("b.json.bak.3").string(), std::nullopt},
  };
  EXPECT_EQ(*snap, want);
}

TEST_F(ConfigSnapshotTest, AnUnreadableFileStopsTheSnapshot) {
  test::write_file(at("a.json"), "A0");
  fs::create_directories(at("a.json.bak"));  // a folder reads as an error, not as absent
  auto snap = snapshot_files({at("a.json")});
  ASSERT_FALSE(snap.ok());
  // The message names the generation that failed, not the file that was asked for. a.json itself
  // was readable, yet no partial snapshot comes back: restoring one could not tell an unread file
  // from an absent one.
  EXPECT_EQ(snap.error().message, "Sauvegarde impossible pour " + at("a.json.bak").string() + " : Is a directory");
}

// Both kinds of entry are played back. a.json had bytes and gets them again; a.json.bak was
// nullopt and, having appeared since, is deleted. The entry for .bak.2 finds nothing to delete,
// and that is no failure.
TEST_F(ConfigSnapshotTest, RestorePutsBytesBackAndRemovesWhatWasAbsent) {
  test::write_file(at("a.json"), "before");
  auto snap = snapshot_files({at("a.json")});
  ASSERT_TRUE(snap.ok());
  test::write_file(at("a.json"), "after");
  test::write_file(at("a.json.bak"), "new generation");
  ASSERT_TRUE(restore_snapshot(*snap).ok());
  EXPECT_EQ(test::read_file(at("a.json")), "before");
  EXPECT_FALSE(fs::exists(at("a.json.bak")));
  EXPECT_FALSE(fs::exists(at("a.json.bak.2")));
}

TEST_F(ConfigSnapshotTest, EveryEntryIsTriedAndFailuresAreJoined) {
  const ConfigSnapshot snap = {
      {at("one.json").string(), "1"}, {at("two.json").string(), "2"}, {at("three.json").string(), "3"}};
  // Stands in for the disk: it refuses one.json and three.json and really writes two.json.
  set_snapshot_writer([&](const fs::path& p, std::string_view bytes) -> Result<void> {
    if (p.filename() != "three.json" && p.filename() != "one.json") {
      test::write_file(p, std::string(bytes));
      return {};
    }
    return fail("disque plein");
  });
  auto r = restore_snapshot(snap);
  ASSERT_FALSE(r.ok());
  // Each failure carries its own path, and the two are joined with " ; ". A restore that gave up
  // at the first failure would leave two.json unwritten and three.json unmentioned.
  EXPECT_EQ(r.error().message,
            at("one.json").string() + " : disque plein ; " + at("three.json").string() + " : disque plein");
  EXPECT_EQ(test::read_file(at("two.json")), "2");
}

// The result keeps two answers apart: ok stays false, since the switch itself failed, while
// restored says whether the files are back as they were. The caller's error text comes first and
// is extended only when the restore was incomplete.
TEST_F(ConfigSnapshotTest, RollbackTellsWhetherTheRestoreWasComplete) {
  test::write_file(at("a.json"), "A");
  test::write_file(at("b.json"), "B");
  auto snap = snapshot_files({at("a.json"), at("b.json")});
  ASSERT_TRUE(snap.ok());
  test::write_file(at("a.json"), "changed");
  test::write_file(at("b.json"), "changed");

  const PresetSwitchResult whole = rollback_preset_switch(*snap, "P", "Chargement impossible. E");
  EXPECT_FALSE(whole.ok);
  EXPECT_TRUE(whole.restored);
  EXPECT_EQ(whole.error, "Chargement impossible. E");
  // Both ids are the one passed in: after a rollback the preset that was active before is still
  // the active one.
  EXPECT_EQ(whole.active_id, "P");
  EXPECT_EQ(whole.previous_id, "P");
  EXPECT_EQ(test::read_file(at("b.json")), "B");

  test::write_file(at("b.json"), "changed");
  // Only b.json itself is refused. The error below names that path alone, so the absent
  // generations in the snapshot add no failure of their own.
  set_snapshot_writer([](const fs::path& p, std::string_view bytes) -> Result<void> {
    if (p.filename() == "b.json") return fail("Permission denied");
    test::write_file(p, std::string(bytes));
    return {};
  });
  const PresetSwitchResult part = rollback_preset_switch(*snap, "P", "Chargement impossible. E");
  EXPECT_FALSE(part.restored);
  EXPECT_EQ(part.error,
            "Chargement impossible. E Restauration incomplète : " + at("b.json").string() + " : Permission denied");
  EXPECT_EQ(test::read_file(at("a.json")), "A");
}

TEST_F(ConfigSnapshotTest, JournalRoundTripsAndIsPrivate) {
  // Three contents that a text format could easily lose: bytes that are not valid UTF-8 with a NUL
  // among them, an absent file, and an empty one. Empty and absent must stay distinct, because a
  // restore writes the first and deletes the second.
  const ConfigSnapshot snap = {{at("a.json").string(), std::string("\xff\0x", 3)},
                               {at("b.json").string(), std::nullopt},
                               {at("c.json").string(), ""}};
  const fs::path journal = at("j.json");
  ASSERT_TRUE(write_change_journal(journal, snap).ok());
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  // The journal holds whole copies of configuration files, so it must not be readable by others.
  // The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = read_change_journal(journal);
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, snap);
}

// A removal left in the page cache could bring the journal back after a
// crash, and the next start would undo a change reported done.
TEST_F(ConfigSnapshotTest, JournalRemovalIsFlushedToItsFolder) {
  const fs::path journal = at("preset-change-journal.json");
  ASSERT_TRUE(write_change_journal(journal, {{at("a.json").string(), std::string("A")}}).ok());
  // Read after the journal is written, so the flushes of that write are not counted. Only the
  // difference is compared, as the counter covers the whole process.
  auto before = platform::atomic_sync_count();
  remove_change_journal(journal);
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_EQ(platform::atomic_sync_count() - before, 1u);

  before = platform::atomic_sync_count();
  remove_change_journal(journal);  // nothing to remove, nothing to flush
  EXPECT_EQ(platform::atomic_sync_count() - before, 0u);
}

TEST_F(ConfigSnapshotTest, LeftoverJournalIsRestoredAndRemovedAtStart) {
  // The snapshot thus holds one file with bytes and one that does not exist yet, so the recovery
  // has both something to write and something to delete.
  test::write_file(at("model-placement.json"), "placement before");
  auto snap = snapshot_files({at("model-placement.json"), at("runtime-selection.json")});
  ASSERT_TRUE(snap.ok());
  const auto journal = preset_change_journal_path();
  ASSERT_TRUE(journal);
  EXPECT_EQ(*journal, at("preset-change-journal.json"));
  ASSERT_TRUE(write_change_journal(*journal, *snap).ok());
  // Plays a change that was cut after it wrote its files but before it removed the journal: a new
  // placement, the generation it pushed aside, and a selection that did not exist before.
  test::write_file(at("model-placement.json"), "placement after");
  test::write_file(at("model-placement.json.bak"), "placement before");
  test::write_file(at("runtime-selection.json"), "selection after");

  recover_interrupted_preset_change();
  EXPECT_EQ(test::read_file(at("model-placement.json")), "placement before");
  EXPECT_FALSE(fs::exists(at("model-placement.json.bak")));
  EXPECT_FALSE(fs::exists(at("runtime-selection.json")));
  EXPECT_FALSE(fs::exists(*journal));

  // Nothing left: a second start changes nothing.
  test::write_file(at("runtime-selection.json"), "later");
  // Had the journal survived the first recovery, this call would delete runtime-selection.json
  // again, because the snapshot records it as absent.
  recover_interrupted_preset_change();
  EXPECT_EQ(test::read_file(at("runtime-selection.json")), "later");
}

// A journal that names any file but the preset change's own, here beside
// the placement a file of the user's: nothing is written, the journal stays
// and the start says so.
TEST_F(ConfigSnapshotTest, AJournalNamingAnotherFileIsKeptAndTouchesNothing) {
  test::write_file(at("model-placement.json"), "placement after");
  test::write_file(at("notes.txt"), "the user's own");
  // One entry is a file the preset change does own, the other is not. The journal is refused as a
  // whole: even the placement, which could be restored on its own, keeps its present bytes.
  const ConfigSnapshot crafted = {{at("model-placement.json").string(), std::string("placement before")},
                                  {at("notes.txt").string(), std::string("written by the journal")}};
  const auto journal = preset_change_journal_path();
  ASSERT_TRUE(journal);
  ASSERT_TRUE(write_change_journal(*journal, crafted).ok());
  const std::string journal_bytes = test::read_file(*journal);

  recover_interrupted_preset_change();
  EXPECT_EQ(test::read_file(at("model-placement.json")), "placement after");
  EXPECT_EQ(test::read_file(at("notes.txt")), "the user's own");
  EXPECT_EQ(test::read_file(*journal), journal_bytes);
  const auto notices = start_notices();
  ASSERT_FALSE(notices.empty());
  // This fixture does not clear the notices, so earlier tests in the process may have left some;
  // only the last one is compared.
  EXPECT_EQ(notices.back(), i18n_translate("start.preset_journal_kept", {{"path", journal->string()}}));
}

// Journals that would act through a link: a linked folder and "..", which
// names a preset file by its normal text but reaches a folder outside, or a
// link at the preset file itself. Nothing is written or deleted, the journal
// stays and the start says so.
TEST_F(ConfigSnapshotTest, AJournalNeverActsThroughALink) {
  // Sits beside the scratch folder, not in it, because the link must lead out of the data folder.
  // It takes the scratch folder's name to stay unique, and is removed by hand at the end.
  const fs::path outer = dir.path().parent_path() / ("outer-" + dir.path().filename().string());
  fs::create_directories(outer / "inner");
  // By its text, x/../agent-presets.json is agent-presets.json in the data folder. The system
  // follows x to outer/inner first, so ".." is outer, and the same path reaches
  // outer/agent-presets.json.
  fs::create_directory_symlink(outer / "inner", at("x"));
  test::write_file(outer / "agent-presets.json", "the user's own");
  test::write_file(outer / "model-placement.json", "the user's own");
  test::write_file(outer / ".bashrc", "the user's own");
  const struct {
    const char* name;
    ConfigSnapshot journal;
    const char* key;
  } rows[] = {
      {"through x/..",
       {{(at("x") / ".." / "agent-presets.json").string(), std::string("written by the journal")},
        {(at("x") / ".." / "model-placement.json").string(), std::nullopt}},
       "start.preset_journal_kept"},
      {"a link at the presets", {{at("agent-presets.json").string(), std::string("written by the journal")}},
       "start.preset_journal_linked"},
  };
  // In place for both rows. The first must still be refused for its paths, with the "kept" notice;
  // the second names the preset file properly and is refused for the link found there.
  fs::create_symlink(outer / ".bashrc", at("agent-presets.json"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto journal = preset_change_journal_path();
    ASSERT_TRUE(journal);
    ASSERT_TRUE(write_change_journal(*journal, row.journal).ok());
    const std::string journal_bytes = test::read_file(*journal);
    recover_interrupted_preset_change();
    EXPECT_EQ(test::read_file(outer / "agent-presets.json"), "the user's own");
    EXPECT_EQ(test::read_file(outer / "model-placement.json"), "the user's own");
    EXPECT_EQ(test::read_file(outer / ".bashrc"), "the user's own");
    // The link itself must survive too: replacing it with a regular file would spare its target
    // but still destroy something of the user's.
    EXPECT_TRUE(fs::is_symlink(at("agent-presets.json")));
    EXPECT_EQ(test::read_file(*journal), journal_bytes);
    const auto notices = start_notices();
    ASSERT_FALSE(notices.empty());
    // The text is translated here without its parameters, so the whole notice cannot be compared.
    // rfind(..., 0) == 0 asks whether the notice begins with the text's first 40 bytes.
    EXPECT_EQ(notices.back().rfind(i18n_translate(row.key).substr(0, 40), 0), 0u) << notices.back();
  }
  fs::remove_all(outer);
}

// An unreadable journal may be the only record of what a cut change
// replaced: it is kept, and the start says so.
TEST_F(ConfigSnapshotTest, AnUnreadableJournalIsKeptAndSaid) {
  const auto journal = preset_change_journal_path();
  ASSERT_TRUE(journal);
  // JSON cut in the middle of an entry, as an interrupted write would leave it.
  test::write_file(*journal, "{\"entries\":[{\"path\":");
  recover_interrupted_preset_change();
  EXPECT_EQ(test::read_file(*journal), "{\"entries\":[{\"path\":");
  const auto notices = start_notices();
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back(), i18n_translate("start.preset_journal_unreadable", {{"path", journal->string()}}));
}

// The guard owns a flag shared by the process, and ownership moves with it. Only the last owner
// may free the flag: a moved-from guard that is destroyed must leave it taken.
TEST(PresetChangeGuardTest, OneHolderAtATime) {
  std::optional<PresetChangeGuard> first;
  {
    auto taken = PresetChangeGuard::take("occupé");
    ASSERT_TRUE(taken);
    // Moved out of the result, whose emptied guard is then destroyed at the end of this block. The
    // refusal below shows that this did not free the flag.
    first.emplace(std::move(*taken));
  }
  const auto refused = PresetChangeGuard::take("occupé");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "occupé");
  EXPECT_TRUE(PresetChangeGuard::held());  // a refused take leaves the flag with its holder
  {
    auto moved = std::move(*first);
    // Destroys the moved-from guard while the new owner lives, so the flag must still be held. It
    // is freed when the new owner's block ends.
    first.reset();
    EXPECT_TRUE(PresetChangeGuard::held());
  }
  EXPECT_FALSE(PresetChangeGuard::held());
  // The guard is a temporary and dies with this statement, which leaves the flag free for the next
  // test.
  EXPECT_TRUE(PresetChangeGuard::take("occupé"));
}

// While a storage move holds its folder, no change begins, and the flag is
// left free.
TEST(PresetChangeGuardTest, NoChangeBeginsWhileAStorageMoveHoldsItsFolder) {
  auto hold = models::StorageMoveHold::take({"/srv/modeles"}, [] { return std::optional<std::string>(); });
  ASSERT_TRUE(hold);
  const auto refused = PresetChangeGuard::take("occupé");
  ASSERT_FALSE(refused);
  // The refusal gives the storage move's own reason and folder, not the "occupé" text passed in,
  // which is for a change already running.
  EXPECT_EQ(refused.message(), "Un déplacement de fichiers est en cours depuis /srv/modeles : rien n’a été changé. "
                               "Réessaie quand le déplacement sera terminé.");
  EXPECT_FALSE(PresetChangeGuard::held());
  { auto dropped = std::move(hold).value(); }
  // The hold was moved into the block above and destroyed there, so nothing stands in the way any
  // more.
  EXPECT_TRUE(PresetChangeGuard::take("occupé"));
}

}  // namespace
}  // namespace mvd
