/*
 * Checks the JSON store from outside, by what its calls return and which bytes they leave in a
 * scratch folder. A save passes the previous text to backup generation 1 and shifts older ones
 * along to 3; a load reads the store file first and goes down the generations when that file does
 * not read. The tests lay files down by hand or through saves, make a call, then compare files,
 * folder listings and messages, so a refused call must also show that it changed nothing. Many
 * messages are compared word for word, so rewording one in the store means changing it here too.
 */
#include "app/json_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/note_record.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using mvd::test::make_note;
using mvd::test::Note;
using mvd::test::read_file;
using mvd::test::folder_names;
using mvd::test::TempDir;
using mvd::test::write_file;

namespace {

std::string pretty(const Note& n) { return mvd::codec::to_pretty(n); }

// Gives the text of a regular file and nullopt for anything else. A missing file and a folder
// therefore look the same, while an empty file is an empty string, and comparing two results
// checks presence and bytes at once.
std::optional<std::string> content(const fs::path& p) {
  if (!fs::is_regular_file(p)) return std::nullopt;
  return read_file(p);
}

// A load's answer when neither the file nor any backup reads as a record.
std::string no_valid_state(const fs::path& p) {
  // The path appears twice, in the English lead and again in the French part. The refusal of a
  // save reuses this text from `Ce fichier` on, so both messages depend on that wording.
  return "No valid saved state: " + p.string() +
         ". Ce fichier et ses copies de secours sont endommagés. Ils sont conservés tels quels à leur place : " +
         p.string() + ". Rien n’y a été écrit.";
}

// gtest builds a new fixture for each test, so each one starts in its own folder. The helpers are
// public because the table of presences calls them through a `const JsonStoreTest&` from inside a
// derived test class, where protected access would not compile.
class JsonStoreTest : public ::testing::Test {
 public:
  fs::path store() const { return t_ / "saved-tasks.json"; }
  fs::path gen(unsigned n) const { return mvd::json_backup_path(store(), n); }
  // The store file and its three generations, in that order.
  std::vector<std::optional<std::string>> files() const {
    return {content(store()), content(gen(1)), content(gen(2)), content(gen(3))};
  }
  // A failed assertion returns from this helper alone: the test is marked as failed, but the lines
  // after the call still run.
  void save_ok(const Note& n) {
    auto r = mvd::json_save(store(), n);
    ASSERT_TRUE(r.ok()) << r.message();
  }

 protected:
  TempDir t_;
};

}  // namespace

// Generation 1 has the bare suffix `.bak` and later ones add their number. The suffix goes after
// the whole name, extension included, and a relative path without a folder stays relative.
TEST(JsonBackupPath, KeepsTheWholeFileNameInFront) {
  EXPECT_EQ(mvd::json_backup_path("/d/saved-tasks.json", 1), fs::path("/d/saved-tasks.json.bak"));
  EXPECT_EQ(mvd::json_backup_path("/d/saved-tasks.json", 2), fs::path("/d/saved-tasks.json.bak.2"));
  EXPECT_EQ(mvd::json_backup_path("/d/saved-tasks.json", 3), fs::path("/d/saved-tasks.json.bak.3"));
  EXPECT_EQ(mvd::json_backup_path("plain", 3), fs::path("plain.bak.3"));
}

// Pins the exact bytes: two spaces of indent, accents written as UTF-8 rather than escaped, quotes
// and line breaks escaped, an empty list on one line, and nothing after the closing brace.
TEST_F(JsonStoreTest, SavedTextIsTheIndentedFormWithoutFinalLineBreak) {
  save_ok(Note{"déjà \"vu\"\n", 1, 2, {}});
  EXPECT_EQ(read_file(store()),
            "{\n  \"text\": \"déjà \\\"vu\\\"\\n\",\n  \"round\": 1,\n  \"seq\": 2,\n  \"lines\": []\n}");
}

// Follows five saves through all four files. The first save has no earlier text to keep, so
// generation 1 gets the new note itself. From then on each save moves generation 2 to 3, 1 to 2
// and the old store text to 1.
TEST_F(JsonStoreTest, EachSaveShiftsTheGenerationsAlong) {
  const Note a = make_note(0, 1), b = make_note(0, 2), c = make_note(0, 3), d = make_note(0, 4), e = make_note(0, 5);
  using Files = std::vector<std::optional<std::string>>;
  const std::nullopt_t none = std::nullopt;
  // Third save, traced: the files held b, a, a and nothing; generation 2's a goes to 3, generation
  // 1's a goes to 2, the store's b goes to 1 and c becomes the store. At the fifth save a falls
  // off the end.
  const std::pair<Note, Files> steps[] = {
      {a, {pretty(a), pretty(a), none, none}},
      {b, {pretty(b), pretty(a), pretty(a), none}},
      {c, {pretty(c), pretty(b), pretty(a), pretty(a)}},
      {d, {pretty(d), pretty(c), pretty(b), pretty(a)}},
      {e, {pretty(e), pretty(d), pretty(c), pretty(b)}},
  };
  int step = 1;
  for (const auto& [note, expected] : steps) {
    save_ok(note);
    EXPECT_EQ(files(), expected) << "after save " << step;
    ++step;
  }
  // The list must match exactly, so a temporary file left behind by any of the five saves would
  // fail here.
  EXPECT_EQ(folder_names(t_.path()), (std::vector<std::string>{"saved-tasks.json", "saved-tasks.json.bak",
                                                            "saved-tasks.json.bak.2", "saved-tasks.json.bak.3"}));
  auto loaded = mvd::json_load<Note>(store());
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_EQ(*loaded, e);
}

// The `data` folder does not exist before the save, which has to make it. The mask 07777 takes in
// the set-id and sticky bits as well, so the modes must be exactly 0700 and 0600.
TEST_F(JsonStoreTest, FilesArePrivateAndTheFolderIsMadeOwnerOnly) {
  const fs::path nested = t_ / "data" / "saved-tasks.json";
  ASSERT_TRUE(mvd::json_save(nested, make_note(0, 1)).ok());
  struct stat st {};
  ASSERT_EQ(::stat((t_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(JsonStoreTest, ReadKeepsTheExactTextAndSavesCopyItByteForByte) {
  // Compact, with an unknown key and a final line break: not what the store
  // would write, and it must survive as it is in the backup.
  const std::string hand = "{\"text\":\"hand\",\"round\":3,\"seq\":4,\"note\":\"kept\"}\n";
  // The missing `lines` member reads as an empty list and the unknown `note` member does not make
  // the read fail. Only the raw text still has `note`.
  write_file(store(), hand);
  auto read = mvd::json_read<Note>(store());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->raw, hand);
  EXPECT_EQ(read->value, (Note{"hand", 3, 4, {}}));
  EXPECT_EQ(mvd::json_read_backup<Note>(store(), 1), std::nullopt);

  // The backup must come from the raw text. Encoding the parsed note again would drop the `note`
  // member and the final line break, and change the layout.
  save_ok(make_note(1, 0));
  EXPECT_EQ(content(gen(1)), hand);
  EXPECT_EQ(mvd::json_read_backup<Note>(store(), 1), hand);
  EXPECT_EQ(content(store()), pretty(make_note(1, 0)));
}

// Each kind of damage must count as unreadable, including a record of the wrong shape in valid
// JSON and a text that only has a byte-order mark too many.
TEST_F(JsonStoreTest, BadStoreFileIsRecoveredFromTheNewestGoodBackup) {
  const std::pair<const char*, std::function<void(const fs::path&)>> damages[] = {
      {"not JSON", [](const fs::path& p) { write_file(p, "{\"text\": \"cut"); }},
      {"empty", [](const fs::path& p) { write_file(p, ""); }},
      {"wrong record shape", [](const fs::path& p) { write_file(p, "{\"text\": 5, \"round\": 0, \"seq\": 0}"); }},
      {"not UTF-8", [](const fs::path& p) { write_file(p, "{\"text\":\"\xff\",\"round\":0,\"seq\":0}"); }},
      {"byte-order mark", [](const fs::path& p) { write_file(p, "\xef\xbb\xbf{\"text\":\"x\",\"round\":0,\"seq\":0}"); }},
      {"a folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); }},
  };
  // Each damage gets a fresh folder. After saving a and then b, generation 1 holds a, so recovery
  // gives a and b is lost with the store file.
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    TempDir t;
    const fs::path store = t / "saved-tasks.json";
    const Note a = make_note(0, 1), b = make_note(0, 2);
    ASSERT_TRUE(mvd::json_save(store, a).ok());
    ASSERT_TRUE(mvd::json_save(store, b).ok());
    damage(store);
    ASSERT_FALSE(mvd::json_read<Note>(store).has_value());

    // The capture spans the load alone and ends before the assertions, since a failed ASSERT
    // leaves the test at once. The comparison is exact: one line, naming the store file and not
    // the backup.
    testing::internal::CaptureStderr();
    auto loaded = mvd::json_load<Note>(store);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    EXPECT_EQ(*loaded, a);
    EXPECT_EQ(err, "State recovered from backup: " + store.string() + "\n");
    // The load repairs nothing.
    EXPECT_FALSE(mvd::json_read<Note>(store).has_value());
  }
}

// Garbage in the store file must never enter the generations. When b is saved, generation 1 has
// nothing good to take from the store, so it keeps a while 2 receives a copy.
TEST_F(JsonStoreTest, SaveOverABadStoreFileStartsFromTheGoodBackup) {
  const Note a = make_note(0, 1), b = make_note(0, 2), c = make_note(0, 3);
  save_ok(a);
  write_file(store(), "garbage");
  save_ok(b);
  // Generation 2 received generation 1's text, generation 1 kept it.
  EXPECT_EQ(files(), (std::vector<std::optional<std::string>>{pretty(b), pretty(a), pretty(a), std::nullopt}));
  // The store file is good again, so the ordinary shift is back: b goes to 1, a to 2 and the other
  // a to 3.
  save_ok(c);
  EXPECT_EQ(files(), (std::vector<std::optional<std::string>>{pretty(c), pretty(b), pretty(a), pretty(a)}));
}

// Only generations 2 and 3 read here. The load takes the lower number, so it returns x and not y.
TEST_F(JsonStoreTest, UnreadableGenerationsAreSkippedAndNotCopiedOn) {
  const Note x = make_note(0, 7), y = make_note(0, 6), z = make_note(0, 8);
  write_file(store(), "not json");
  write_file(gen(1), "not json either");
  write_file(gen(2), pretty(x));
  write_file(gen(3), pretty(y));
  // The recovery message is expected here and only kept out of the test output; its text is
  // checked in another test.
  testing::internal::CaptureStderr();
  auto loaded = mvd::json_load<Note>(store());
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, x);

  // Traced: generation 2's x goes to 3 over y. Generation 1 does not read, so 2 keeps x. The store
  // does not read either, so 1 gets the newest good text, again x.
  save_ok(z);
  EXPECT_EQ(files(), (std::vector<std::optional<std::string>>{pretty(z), pretty(x), pretty(x), pretty(x)}));
}

TEST_F(JsonStoreTest, NothingReadableLeftMeansLoadFailsAndSaveRefuses) {
  // Four different broken texts, one for each file, so that the later comparison would notice a
  // copy from one place to another as well as a rewrite.
  const std::string texts[] = {"{", "[", "nul", "\"x"};
  write_file(store(), texts[0]);
  for (unsigned n = 1; n <= 3; ++n) write_file(gen(n), texts[n]);
  const auto before = files();

  auto loaded = mvd::json_load<Note>(store());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.message(), no_valid_state(store()));

  auto saved = mvd::json_save(store(), make_note(0, 1));
  ASSERT_FALSE(saved.ok());
  // The save's refusal is its own lead followed by the load's message without the English opening;
  // the cut is made where `Ce fichier` begins.
  EXPECT_EQ(saved.message(), "Saved data is unreadable; refusing to overwrite it with defaults. " +
                                 no_valid_state(store()).substr(no_valid_state(store()).find("Ce fichier")));
  EXPECT_EQ(files(), before);
  EXPECT_EQ(folder_names(t_.path()).size(), 4u);
}

TEST_F(JsonStoreTest, AnythingPresentThatCannotBeReadBlocksAFirstSave) {
  // Something that is not a file in the place of the store or of a backup
  // is named and left alone; a file there that does not read refuses the
  // save over a store of which nothing reads.
  struct Presence {
    const char* name;
    // The table holds functions instead of ready strings because both the set-up and the expected
    // messages need paths inside the fixture's folder.
    std::function<void(const JsonStoreTest&)> make;
    std::function<std::string(const JsonStoreTest&)> refusal;
    std::function<std::string(const JsonStoreTest&)> load_failure;
  };
  const auto folder_at = [](const fs::path& p) {
    return "Impossible d'enregistrer ce fichier : un dossier occupe la place du fichier " + p.string() +
           ". Il est laissé tel quel ; rien n’y a été écrit.\nDétails techniques : Is a directory";
  };
  // With no store file, only what is wrong with the copies is said.
  const auto only_copy = [](const JsonStoreTest& s, unsigned n, const char* state) {
    return "Ce fichier est introuvable à sa place, " + s.store().string() +
           ", et sa copie de secours ne se lit pas : " + s.gen(n).string() + " (" + state +
           "). Elle est conservée telle quelle ; rien n’y a été écrit.";
  };
  // The returned function copies `n` and `state`, which are parameters of this lambda and are gone
  // by the time the table calls it; capturing them by reference would leave it reading dead
  // variables.
  const auto nothing_reads = [&](unsigned n, const char* state) {
    return [=](const JsonStoreTest& s) { return "No valid saved state: " + s.store().string() + ". " + only_copy(s, n, state); };
  };
  // A folder or link is reported by its place, whichever of the four paths it takes. A regular
  // file that does not read, such as the empty generation 1, gives the unreadable-data refusal
  // instead.
  const Presence presences[] = {
      {"generation 3 is a folder", [](const JsonStoreTest& s) { fs::create_directory(s.gen(3)); },
       [&](const JsonStoreTest& s) { return folder_at(s.gen(3)); }, nothing_reads(3, "un dossier à sa place")},
      {"generation 2 is a dangling link", [](const JsonStoreTest& s) { fs::create_symlink("/nonexistent", s.gen(2)); },
       [](const JsonStoreTest& s) {
         return "Impossible d'enregistrer ce fichier : un lien occupe la place du fichier " + s.gen(2).string() +
                ". Mirvalde ne remplace pas un lien par un fichier : rien n’a été écrit.";
       },
       nothing_reads(2, "un lien à sa place")},
      {"store file is a folder", [](const JsonStoreTest& s) { fs::create_directory(s.store()); },
       [&](const JsonStoreTest& s) { return folder_at(s.store()); },
       [](const JsonStoreTest& s) {
         return "No valid saved state: " + s.store().string() + ". Ce fichier n’a pas pu être lu : un dossier occupe sa place, " +
                s.store().string() + ". Il est laissé tel quel ; rien n’y a été écrit.";
       }},
      {"generation 1 is empty", [](const JsonStoreTest& s) { write_file(s.gen(1), ""); },
       [&](const JsonStoreTest& s) {
         return "Saved data is unreadable; refusing to overwrite it with defaults. " + only_copy(s, 1, "endommagée");
       },
       nothing_reads(1, "endommagée")},
  };
  for (const auto& p : presences) {
    SCOPED_TRACE(p.name);
    // The cases share the fixture's folder, so it is emptied and made again; otherwise the
    // previous case's obstacle would still be there and decide the answer.
    fs::remove_all(t_.path());
    fs::create_directory(t_.path());
    p.make(*this);
    const auto names = folder_names(t_.path());
    // Anything at one of the four paths counts as an existing store, even with no store file. That
    // is what keeps a first save from being treated as a start from nothing.
    EXPECT_TRUE(mvd::json_store_exists(store()));
    auto saved = mvd::json_save(store(), make_note(0, 1));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.message(), p.refusal(*this));
    EXPECT_EQ(folder_names(t_.path()), names);
    auto loaded = mvd::json_load<Note>(store());
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.message(), p.load_failure(*this));
  }
}

// The check has to look at the path itself. One that followed links would report nothing for
// generation 1, whose link leads to a missing target.
TEST_F(JsonStoreTest, BackupExistsReportsAnythingAtTheBackupPath) {
  EXPECT_FALSE(mvd::json_backup_exists(store(), 1));
  EXPECT_FALSE(mvd::json_store_exists(store()));
  fs::create_symlink("/nonexistent", gen(1));
  fs::create_directory(gen(2));
  EXPECT_TRUE(mvd::json_backup_exists(store(), 1));
  EXPECT_TRUE(mvd::json_backup_exists(store(), 2));
  EXPECT_FALSE(mvd::json_backup_exists(store(), 3));
}

TEST_F(JsonStoreTest, AFolderInTheStoresPlaceRefusesTheSaveBeforeAnythingIsWritten) {
  save_ok(make_note(0, 1));
  // A folder holding a file in the store file's place: nothing rotates and
  // no temporary is made.
  fs::remove(store());
  // With a file inside, the folder at the store's path is not empty, so it cannot simply be
  // replaced by a rename.
  write_file(store() / "inside", "x");
  const auto before = content(gen(1));
  auto saved = mvd::json_save(store(), make_note(0, 2));
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.message().starts_with("Impossible d'enregistrer ce fichier : un dossier occupe la place du fichier " +
                                          store().string()))
      << saved.message();
  for (const auto& name : folder_names(t_.path())) EXPECT_EQ(name.find(".mvd-tmp"), std::string::npos) << name;
  EXPECT_EQ(read_file(store() / "inside"), "x");
  // The first save left its own text in generation 1. Had the rotation begun before the refusal,
  // that text would now be in generation 2 too.
  EXPECT_EQ(content(gen(1)), before);
  EXPECT_FALSE(fs::exists(gen(2)));
}

TEST_F(JsonStoreTest, AFolderInABackupsPlaceStopsTheSaveBeforeTheStoreFile) {
  const Note a = make_note(0, 1), b = make_note(0, 2);
  save_ok(a);
  save_ok(b);
  write_file(gen(3) / "inside", "x");  // generation 2 cannot move on
  auto saved = mvd::json_save(store(), make_note(0, 3));
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.message().starts_with("Impossible d'enregistrer ce fichier : un dossier occupe la place du fichier " +
                                          gen(3).string()))
      << saved.message();
  // Generation 1 still holding a, and not b, shows that the store's text did not move on before
  // the obstacle at generation 3 was noticed.
  EXPECT_EQ(content(store()), pretty(b));
  EXPECT_EQ(content(gen(1)), pretty(a));
  EXPECT_EQ(content(gen(2)), pretty(a));
}

// One reader loads without pause while four writers make 15 saves each, 60 in all, on the same
// store. Only atomics are shared, and the assertions wait until all threads have ended.
TEST_F(JsonStoreTest, ConcurrentSavesAndLoadsSeeWholeConsistentStates) {
  save_ok(make_note(0, 0));
  constexpr int kThreads = 4, kSaves = 15;
  std::atomic<bool> saving{true};
  std::atomic<int> failures{0}, loads{0};
  std::thread reader([&] {
    while (saving) {
      // The capture redirects standard error for the whole process, so a message from a writer
      // counts as a failure here as well.
      testing::internal::CaptureStderr();  // no load may need a backup
      auto r = mvd::json_load<Note>(store());
      if (!r.ok() || !testing::internal::GetCapturedStderr().empty()) ++failures;
      ++loads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 1; w <= kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int s = 1; s <= kSaves; ++s) {
        if (!mvd::json_save(store(), make_note(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(s), 5)))
          ++failures;
      }
    });
  }
  // The writers are joined first so that the reader keeps loading beside them to the end. The flag
  // must be cleared before the reader is joined, or that join would never return.
  for (auto& th : writers) th.join();
  saving = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(loads.load(), 0);

  // The last save of all was some writer's last one, and each generation
  // holds an earlier whole note.
  auto last = mvd::json_read<Note>(store());
  ASSERT_TRUE(last.has_value());
  // Each writer saves 1 to 15 in order, so whichever save came last overall must be some writer's
  // number 15. The round is not checked, because any of the four may finish last.
  EXPECT_EQ(last->value.seq, static_cast<std::uint64_t>(kSaves));
  for (unsigned n = 1; n <= 3; ++n) {
    auto g = mvd::json_read<Note>(gen(n));
    ASSERT_TRUE(g.has_value()) << n;
    // The text is derived from the round and number, so a note mixed from two saves would not
    // agree with itself.
    EXPECT_EQ(g->value.text, mvd::test::note_text(g->value.round, g->value.seq));
  }
  EXPECT_EQ(folder_names(t_.path()).size(), 4u);
}

// The variable is unset first so that a value from outside cannot decide the path. Without it, the
// file name is looked up in the overridden data folder.
TEST(JsonStoreInstance, FindsItsFileAndAppliesTheOwnersMissingFileRule) {
  TempDir t;
  mvd::test::ScopedEnv env;
  env.unset("MVD_TEST_NOTES");
  mvd::ScopedDataDirOverride data(t.path());
  constexpr mvd::JsonStore<Note> notes{mvd::EnvOverride{"MVD_TEST_NOTES", "notes.json"}};

  auto path = notes.path();
  ASSERT_EQ(path, t / "notes.json");
  // Nothing there: the empty value, without an error.
  auto empty = notes.load_existing(*path);
  ASSERT_TRUE(empty.ok()) << empty.message();
  EXPECT_EQ(*empty, Note{});

  ASSERT_TRUE(notes.save(*path, make_note(2, 3)).ok());
  EXPECT_EQ(notes.load_or_default(), make_note(2, 3));

  // Both files are broken because the first save also wrote generation 1; with the store file
  // alone broken, the load would recover from there.
  write_file(*path, "broken");
  write_file(mvd::json_backup_path(*path, 1), "broken");
  auto failed = notes.load_existing(*path);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), no_valid_state(*path));
  // The same damage gives an error through `load_existing` and the empty value through
  // `load_or_default`, which hides the failure. A missing path counts as the empty value too.
  EXPECT_EQ(notes.load_or_default(), Note{});
  EXPECT_EQ(notes.load_or_default(std::nullopt), Note{});

  // The variable wins over the data folder, and the spaces around its value are dropped.
  env.set("MVD_TEST_NOTES", "  " + (t / "elsewhere.json").string() + " ");
  EXPECT_EQ(notes.path(), t / "elsewhere.json");
}
