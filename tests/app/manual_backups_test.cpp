// Manual backups in process, in a scratch data folder: the edge cases of
// create, list, preview and restore, and the restore's roll-back when a write
// fails (through the module's writer seam and its clock).
#include "app/manual_backups.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "app/start_notices.hpp"
#include "records/codec/codec.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The answer for an id of the wrong form. A well-formed id with no folder behind it gets
// `sauvegarde introuvable` instead.
constexpr const char* kBadId = "identifiant de sauvegarde invalide";

// The environment variables and the seams belong to the whole process, not to the fixture, so both
// ends of each test reset them. Otherwise a test could inherit the clock or failing writer of the
// one before.
class ManualBackups : public ::testing::Test {
 protected:
  // `data` is a member, so its folder already exists when its path goes into the environment.
  void SetUp() override {
    setenv("MVD_DATA_DIR", data.path().c_str(), 1);
    unsetenv("MVD_LOCAL_RUNTIME_FILE");
    set_backup_seams_for_tests({});
  }
  // Runs before the members are destroyed, so the variable is gone before the folder it names is.
  // The seams are reset here because they may hold references to a test's finished locals.
  void TearDown() override {
    set_backup_seams_for_tests({});
    unsetenv("MVD_DATA_DIR");
  }
  fs::path backups() const { return data / "Sauvegardes manuelles"; }
  // Every store with text that names it and `tag`.
  std::map<std::string, std::string> write_stores(const std::string& tag) {
    // Maps each name to the exact text written, the same form as `current()` gives, so a whole
    // state can be compared in one line. The text holds the store's name, so two stores swapped by
    // mistake would also show.
    std::map<std::string, std::string> out;
    for (auto name : backup_store_names()) {
      std::string text = "{\"store\":\"" + std::string(name) + "\",\"tag\":\"" + tag + "\"}";
      data.write(std::string(name), text);
      out[std::string(name)] = text;
    }
    return out;
  }
  // A store that is absent has no entry, so equality of two maps checks presence as well as
  // content. Links are followed: a store replaced by a link appears with its target's text.
  std::map<std::string, std::string> current() {
    std::map<std::string, std::string> out;
    for (auto name : backup_store_names())
      if (fs::exists(data / std::string(name))) out[std::string(name)] = data.read(std::string(name));
    return out;
  }
  // Needs the backups folder to exist, since iterating over a missing one throws; call it after a
  // backup has been made.
  std::size_t safety_folders() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(backups()))
      if (e.path().filename().string().rfind("avant-restauration-", 0) == 0) ++n;
    return n;
  }
  // Each reading returns the current value and then adds one, so successive readings are one
  // millisecond apart. The seam keeps the pointer, so the variable must live as long as the clock
  // may be read.
  void set_clock(std::uint64_t* ms) { set_backup_seams_for_tests({[ms] { return (*ms)++; }, {}}); }
  // Restores `id` in a child that dies as a kill would just before the
  // store write number `fatal_write`; answers whether it died there.
  static bool restore_killed_at_write(const std::string& id, int fatal_write) {
    // The child has its own copy of memory but the same files: its seams do not touch the parent,
    // while its store writes and journal stay on disk as a killed process would leave them.
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      int writes = 0;
      set_backup_seams_for_tests({{}, [&](const fs::path& target, std::string_view bytes) -> Result<void> {
                                    // `_exit` runs no destructors and no roll-back, and leaves the
                                    // scratch folder in place. With `fatal_write` 4, three stores
                                    // are written and the fourth is not touched. Status 0 means
                                    // death at that point; 1 means that the restore returned
                                    // first.
                                    if (++writes == fatal_write) ::_exit(0);
                                    test::write_file(target, std::string(bytes));
                                    return {};
                                  }});
      (void)manual_backup_restore(id);
      ::_exit(1);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  test::TempDir data;
};

// Having nothing to copy is a success with an empty list, not an error.
TEST_F(ManualBackups, NoStoreGivesAnEmptyBackupAndModelsAreCollectedAsWritten) {
  auto empty = manual_backup_create();
  ASSERT_TRUE(empty) << empty.message();
  EXPECT_TRUE(empty->files.empty());
  EXPECT_TRUE(empty->models.empty());
  EXPECT_EQ(empty->result, "réussi");
  EXPECT_EQ(empty->secrets, "Identifiants et jeton de recherche non copiés");

  // A present model, one in capitals twice, a member name that is no value.
  const std::string present = (data / "models" / "here.gguf").string();
  data.write("models/here.gguf", "GGUF");
  // The capital path occurs at two depths but must be listed once. The `.txt` value is left out
  // for its ending, while `.GGUF` counts in capitals too.
  data.write("model-placement.json", "{\"a\":[\"/m/Big.GGUF\",{\"deep\":[\"/m/Big.GGUF\",\"" + present +
                                         "\"]}],\"/m/key.gguf\":1,\"x\":\"/m/notes.txt\"}");
  auto backup = manual_backup_create();
  ASSERT_TRUE(backup) << backup.message();
  // The flag tells whether the model is on disk: false for the `/m` path, true for the file
  // written just above.
  std::vector<ModelRef> expected{{"/m/Big.GGUF", false}, {present, true}};
  EXPECT_EQ(backup->models, expected);
  ASSERT_EQ(backup->files.size(), 1u);
  EXPECT_EQ(backup->files[0].name, "model-placement.json");
  EXPECT_EQ(backup->files[0].bytes, data.read("model-placement.json").size());

  // Placement that is no JSON: no models, the file still copied.
  data.write("model-placement.json", "not json .gguf");
  // The broken text contains `.gguf`, so a plain search would find something; models come only
  // from values in parsed JSON.
  auto broken = manual_backup_create();
  ASSERT_TRUE(broken) << broken.message();
  EXPECT_TRUE(broken->models.empty());
  EXPECT_EQ(broken->files.size(), 1u);
  // Manifest and last success are written indented.
  EXPECT_EQ(test::read_file(backups() / broken->id / "manifest.json"), codec::to_pretty(*broken));
  EXPECT_EQ(test::read_file(backups() / "dernier-succes.json"), codec::to_pretty(*broken));
}

// An id is used as a folder name below the backups folder, so `..` would name the folder above and
// `a/b` something deeper. Both calls must refuse it with the same text.
TEST_F(ManualBackups, BadIdsAreRefusedByPreviewAndRestore) {
  for (const char* id : {"a.b", "a/b", "a\\b", "a_b", "a b", "", "..", "é"}) {
    auto preview = manual_backup_preview(id);
    ASSERT_FALSE(preview) << id;
    EXPECT_EQ(preview.message(), kBadId) << id;
    auto restore = manual_backup_restore(id);
    ASSERT_FALSE(restore) << id;
    EXPECT_EQ(restore.message(), kBadId) << id;
  }
  // This id has a valid form but no folder, so the answer is a different one.
  auto missing = manual_backup_preview("123");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.message(), "sauvegarde introuvable");
}

// A backup spoiled one way is left out of the list and refused by preview and
// restore with its text, and nothing is written.
TEST_F(ManualBackups, SpoiledBackupsAreRefusedAndWriteNothing) {
  struct Case {
    const char* what;
    // Gets both the folder and a copy of the record, so a case can spoil the copies on disk, the
    // manifest, or both.
    std::function<void(const fs::path& dir, BackupRecord& manifest)> spoil;
    std::string error;
  };
  const Case cases[] = {
      {"schema 2", [](const fs::path&, BackupRecord& m) { m.schema = 2; }, "sauvegarde d'un format inconnu"},
      {"one changed byte",
       [](const fs::path& dir, BackupRecord&) {
         std::string text = test::read_file(dir / "conversations.json");
         // Flips the lowest bit of the fourth character, turning the `t` of `store` into `u`. The
         // size stays the same and the text is still JSON, so only a check of the content can
         // notice.
         text[3] ^= 1;
         test::write_file(dir / "conversations.json", text);
       },
       "intégrité invalide : conversations.json"},
      {"size differs",
       [](const fs::path&, BackupRecord& m) { m.files.back().bytes += 1; }, "intégrité invalide : conversations.json"},
      {"unexpected name",
       [](const fs::path& dir, BackupRecord& m) {
         // The extra copy is really there and has the 2 bytes its entry states, so it is neither
         // missing nor of the wrong size. The refusal must come from the name.
         test::write_file(dir / "settings.json", "{}");
         m.files.insert(m.files.begin(), BackupFile{"settings.json", std::string(64, '0'), 2});
       },
       "fichier inattendu dans la sauvegarde"},
      {"copy gone", [](const fs::path& dir, BackupRecord&) { fs::remove(dir / "saved-tasks.json"); },
       "fichier manquant : saved-tasks.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = write_stores("before");
    // One good backup is made beside the spoiled one, to show that the list drops the bad entry
    // and keeps the other.
    auto good = manual_backup_create();
    ASSERT_TRUE(good) << good.message();
    write_stores("after");
    const auto now = current();
    auto spoiled = manual_backup_create();
    ASSERT_TRUE(spoiled) << spoiled.message();
    const fs::path dir = backups() / spoiled->id;
    BackupRecord manifest = *spoiled;
    // The manifest is written after the spoiling. For cases that alter only the copies it still
    // states the old values, which is what makes the mismatch.
    c.spoil(dir, manifest);
    test::write_file(dir / "manifest.json", codec::to_pretty(manifest));

    auto preview = manual_backup_preview(spoiled->id);
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.message(), c.error);
    // The count must stay the same because the checks come before the safety folder is made; a
    // refused restore leaves no trace among the backups.
    const std::size_t safety_before = safety_folders();
    auto restore = manual_backup_restore(spoiled->id);
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.message(), c.error);
    EXPECT_EQ(current(), now);
    EXPECT_EQ(safety_folders(), safety_before);

    auto list = manual_backup_list();
    ASSERT_TRUE(list) << list.message();
    bool listed_good = false;
    for (const auto& item : list->items) {
      EXPECT_NE(item.id, spoiled->id);
      listed_good = listed_good || item.id == good->id;
    }
    EXPECT_TRUE(listed_good);
    // dernier-succes.json names the spoiled one: not among the valid ones.
    EXPECT_FALSE(list->last.has_value());
    // Both folders go, so the next case starts with none of this one's backups in the list.
    fs::remove_all(dir);
    fs::remove_all(backups() / good->id);
  }
}

// The stepped clock gives the two backups different times; with the real one both could fall in
// the same millisecond and their order would mean nothing.
TEST_F(ManualBackups, ListIsNewestFirstAndLastGoesWithItsFolder) {
  std::uint64_t clock = 1000;
  set_clock(&clock);
  write_stores("a");
  auto first = manual_backup_create();
  auto second = manual_backup_create();
  ASSERT_TRUE(first && second);
  // A plain file among the backup folders is passed over: the list must still have two items and
  // no error.
  test::write_file(backups() / "stray.txt", "x");
  auto list = manual_backup_list();
  ASSERT_TRUE(list) << list.message();
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[0], *second);
  EXPECT_EQ(list->items[1], *first);
  ASSERT_TRUE(list->last.has_value());
  EXPECT_EQ(*list->last, *second);

  // With the newest folder gone, `last` becomes empty and does not fall back to the first backup,
  // although that one is still listed.
  fs::remove_all(backups() / second->id);
  list = manual_backup_list();
  ASSERT_TRUE(list) << list.message();
  EXPECT_FALSE(list->last.has_value());
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0].id, first->id);
  // An absent last backup is written as an explicit null and the member is not left out.
  EXPECT_EQ(codec::to_compact(*list).rfind("{\"last\":null,\"items\":[", 0), 0u);
}

TEST_F(ManualBackups, CreateNeverWritesIntoAnExistingBackup) {
  std::uint64_t clock = 5000;
  set_clock(&clock);
  write_stores("mine");
  // The folder takes the id that the first clock reading, 5000, would give. The backup has to move
  // on to the next reading and become 5001, neither overwriting the old manifest nor adding copies
  // beside it.
  fs::create_directories(backups() / "5000");
  test::write_file(backups() / "5000" / "manifest.json", "theirs");
  auto made = manual_backup_create();
  ASSERT_TRUE(made) << made.message();
  EXPECT_EQ(made->id, "5001");
  EXPECT_EQ(test::read_file(backups() / "5000" / "manifest.json"), "theirs");
  EXPECT_FALSE(fs::exists(backups() / "5000" / "conversations.json"));
}

TEST_F(ManualBackups, SecondRestoreInTheSameMillisecondIsRefused) {
  write_stores("before");
  auto backup = manual_backup_create();
  ASSERT_TRUE(backup);
  // A clock that stands still gives both restores the same safety folder name, built from the
  // backup's id and the time.
  set_backup_seams_for_tests({[] { return std::uint64_t{777}; }, {}});
  auto once = manual_backup_restore(backup->id);
  ASSERT_TRUE(once) << once.message();
  EXPECT_EQ(*once, "avant-restauration-" + backup->id + "-777");
  // The stores are changed between the two calls; otherwise a second restore that went through
  // would write the same bytes and go unnoticed.
  write_stores("changed");
  const auto now = current();
  auto twice = manual_backup_restore(backup->id);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.message(), "une sauvegarde de l'état actuel existe déjà pour cette restauration");
  EXPECT_EQ(current(), now);
}

TEST_F(ManualBackups, RestoreRecreatesADeletedStoreAndRefusesLinks) {
  const auto saved = write_stores("saved");
  auto backup = manual_backup_create();
  ASSERT_TRUE(backup);
  const auto later = write_stores("later");
  fs::remove(data / "saved-tasks.json");
  // conversations.json is a link: the restore is refused whole, and neither
  // the link, its target nor any other store changes.
  fs::rename(data / "conversations.json", data / "elsewhere.json");
  // The target is relative, so it resolves inside the data folder. The later text is still
  // reachable through the link.
  fs::create_symlink("elsewhere.json", data / "conversations.json");
  const auto linked = current();

  auto refused = manual_backup_restore(backup->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.message(), "un lien tient la place d'un fichier de réglages, rien n'a été restauré : conversations.json");
  // The removed `saved-tasks.json` must still be absent too: finding one link stops the restore
  // for all stores, before a safety folder exists.
  EXPECT_EQ(current(), linked);
  EXPECT_TRUE(fs::is_symlink(data / "conversations.json"));
  EXPECT_EQ(data.read("elsewhere.json"), later.at("conversations.json"));
  EXPECT_EQ(safety_folders(), 0u);

  // Removing the link leaves this store absent as well, so the restore that follows has two files
  // to create and the others to replace.
  fs::remove(data / "conversations.json");
  auto restored = manual_backup_restore(backup->id);
  ASSERT_TRUE(restored) << restored.message();
  EXPECT_EQ(current(), saved);
  struct stat st {};
  ASSERT_EQ(::stat((data / "saved-tasks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The safety folder holds the state before, without the absent stores.
  const fs::path safety = backups() / *restored;
  EXPECT_FALSE(fs::exists(safety / "saved-tasks.json"));
  EXPECT_FALSE(fs::exists(safety / "conversations.json"));
  EXPECT_EQ(test::read_file(safety / "agent-presets.json"),
            "{\"store\":\"agent-presets.json\",\"tag\":\"later\"}");
  // The journal exists only while a restore is under way; left behind, it would make the next
  // start undo a finished restore.
  EXPECT_FALSE(fs::exists(backups() / "restauration-en-cours.json"));
}

// A restore killed between two store writes, local-runtime.json found in the
// data folder rather than where the runtime host reads it: the next start
// puts every store back as it was.
TEST_F(ManualBackups, AKilledRestoreIsUndoneWhereverTheRuntimeFileWasFound) {
  test::TempDir local;
  // The neighbour names a place where no file exists, while the backup finds `local-runtime.json`
  // in the data folder. The restore and its recovery must both keep to the place where the file
  // was found.
  install_backup_neighbours({[&]() -> std::optional<fs::path> { return local / "local-runtime.json"; }, {}});
  const auto saved = write_stores("saved");
  auto backup = manual_backup_create();
  ASSERT_TRUE(backup);
  const auto before = write_stores("before");
  ASSERT_TRUE(restore_killed_at_write(backup->id, 4));  // killed before the fourth store
  // Confirms that the kill fell midway: this store already has the backup's text, while
  // `conversations.json` still has its own.
  EXPECT_EQ(data.read("local-runtime.json"), saved.at("local-runtime.json"));
  EXPECT_EQ(data.read("conversations.json"), before.at("conversations.json"));
  ASSERT_TRUE(fs::exists(backups() / "restauration-en-cours.json"));

  recover_interrupted_backup_restore();
  // The installed function refers to `local`, so it is taken out before that folder object ends.
  // `TearDown` does not do this.
  install_backup_neighbours({});
  EXPECT_EQ(current(), before);
  // Undoing must not create the file at the place named by the neighbour, where there was none
  // before.
  EXPECT_FALSE(fs::exists(local / "local-runtime.json"));
  EXPECT_FALSE(fs::exists(backups() / "restauration-en-cours.json"));
}

// A failed store write rolls everything back; when the roll-back fails too its
// own text is the answer and the stores before the failing one are back.
TEST_F(ManualBackups, FailedWriteRollsBack) {
  struct Case {
    const char* what;
    int rollback_failure;  // which roll-back write fails (0: none)
    std::string error;
  };
  const Case cases[] = {
      {"roll-back succeeds", 0, "restauration interrompue : l'état actuel a été rétabli"},
      {"roll-back fails", 2, "disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto saved = write_stores("saved");
    auto backup = manual_backup_create();
    ASSERT_TRUE(backup);
    const auto before = write_stores("before");
    // The backup holds this store but the current state does not, so the restore creates it and
    // the roll-back has to delete it again, not just rewrite files.
    fs::remove(data / "saved-memories.json");
    auto state = current();
    // -1 means that no write has failed yet. The failing write sets it to 0, and from then on it
    // counts the roll-back's writes.
    int after_failure = -1;
    set_backup_seams_for_tests(
        {{}, [&](const fs::path& target, std::string_view bytes) -> Result<void> {
           // The count is raised before it is compared, so the first roll-back write is number 1.
           // A `rollback_failure` of 0 therefore never matches, and 2 makes the second write fail.
           if (after_failure >= 0 && ++after_failure == c.rollback_failure) return Error("disk on fire");
           // Fails only the first time. The roll-back may write this same store, and that write
           // has to go through.
           if (target.filename() == "conversations.json" && after_failure < 0) {
             after_failure = 0;
             return Error("no room");
           }
           test::write_file(target, std::string(bytes));
           return {};
         }});
    auto restore = manual_backup_restore(backup->id);
    set_backup_seams_for_tests({});
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.message(), c.error);
    auto now = current();
    // Holds in both cases. When the second write fails, the first has already put
    // `agent-presets.json` back, while `model-placement.json` keeps the text from the backup.
    EXPECT_EQ(now.at("agent-presets.json"), before.at("agent-presets.json"));
    if (c.rollback_failure == 0) {
      EXPECT_EQ(now, state);  // the recreated store is gone again
    } else {
      EXPECT_EQ(now.at("model-placement.json"), saved.at("model-placement.json"));
    }
    // The journal is gone even when the roll-back failed, so the next start does not try this
    // restore again.
    EXPECT_FALSE(fs::exists(backups() / "restauration-en-cours.json"));
    // Clears the backups and safety folders, so the second case begins like the first.
    fs::remove_all(backups());
  }
}

// A link planted where the safety folder stands, pointing at an outside
// folder of look-alike copies: the restore's own roll-back reads the folder
// it made (moved aside here), and the start's recovery refuses the link,
// says so and keeps its journal; no store ever gets the outside bytes.
TEST_F(ManualBackups, ALinkAtTheSafetyFolderIsNeverReadFrom) {
  test::TempDir outside;
  for (auto name : backup_store_names()) outside.write(std::string(name), "{\"planted\":true}");
  // Moves the real safety folder aside and puts a link to the outside folder at its path, which it
  // returns; the answer is empty if there is none. It returns straight after the change, so the
  // loop does not go on over a folder it has just altered.
  const auto swap_safety = [&] {
    for (const auto& e : fs::directory_iterator(backups())) {
      const fs::path at = e.path();
      if (at.filename().string().rfind("avant-restauration-", 0) != 0 || fs::is_symlink(at)) continue;
      fs::rename(at, backups() / "moved-aside");
      fs::create_directory_symlink(outside.path(), at);
      return at;
    }
    return fs::path();
  };
  const auto no_planted_store = [&] {
    for (const auto& [name, text] : current()) EXPECT_EQ(text.find("planted"), std::string::npos) << name;
  };

  write_stores("saved");
  auto backup = manual_backup_create();
  ASSERT_TRUE(backup);
  const auto before = write_stores("before");
  fs::path swapped;
  set_backup_seams_for_tests({{}, [&](const fs::path& target, std::string_view bytes) -> Result<void> {
                                // An empty `swapped` means that the exchange has not happened yet.
                                // It is done once, at the moment the write fails, so the roll-back
                                // starts with the link already in place.
                                if (target.filename() == "conversations.json" && swapped.empty()) {
                                  swapped = swap_safety();
                                  return Error("no room");
                                }
                                test::write_file(target, std::string(bytes));
                                return {};
                              }});
  auto restore = manual_backup_restore(backup->id);
  set_backup_seams_for_tests({});
  ASSERT_FALSE(swapped.empty());
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.message(), "restauration interrompue : l'état actuel a été rétabli");
  // Getting the exact earlier texts back shows that they came from the moved folder; reading
  // through the path again would have brought in the planted ones.
  EXPECT_EQ(current(), before);
  // Removes the link alone and leaves the outside folder for the second half. `moved-aside` has to
  // go too, because the next rename cannot replace a folder that is not empty.
  fs::remove(swapped);
  fs::remove_all(backups() / "moved-aside");

  // Killed midway, then the link planted: the start leaves every store as
  // the kill left it.
  ASSERT_TRUE(restore_killed_at_write(backup->id, 3));
  // The kill came before the third write, so two stores have the backup's text and the journal is
  // still there for the recovery to find.
  ASSERT_TRUE(fs::exists(backups() / "restauration-en-cours.json"));
  swapped = swap_safety();
  ASSERT_FALSE(swapped.empty());
  const auto killed = current();
  // Notices add up within the process, so the number is taken first and exactly one more is
  // expected.
  const std::size_t notices = start_notices().size();
  recover_interrupted_backup_restore();
  EXPECT_EQ(current(), killed);
  no_planted_store();
  // The journal stays because nothing was undone; it is the record of the unfinished restore that
  // a later start needs.
  EXPECT_TRUE(fs::exists(backups() / "restauration-en-cours.json"));
  const auto said = start_notices();
  ASSERT_EQ(said.size(), notices + 1);
  EXPECT_NE(said.back().find(swapped.filename().string()), std::string::npos) << said.back();
  EXPECT_NE(said.back().find("un lien tient la place"), std::string::npos) << said.back();
}

// These two marker files make the data folder count as an installation, which moves the backups
// below its configurations folder.
TEST_F(ManualBackups, InstallationFolderKeepsBackupsWithItsConfigurations) {
  data.write("stockage.mvd.json", "{\"schema\":1}");
  data.write("stockage.mvd.ready.json", "{\"schema\":1}");
  auto folder = manual_backups_folder();
  ASSERT_TRUE(folder) << folder.message();
  EXPECT_EQ(*folder, data / "Configurations et sauvegardes" / "Sauvegardes manuelles");
  // Asking for the folder also creates it, and the place used without the markers must not appear
  // beside it.
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_FALSE(fs::exists(backups()));
}

}  // namespace
}  // namespace mvd
