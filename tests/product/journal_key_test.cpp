// The journal key at start, on real files in a scratch data folder: one the
// seal cannot use (damaged, another user's, readable by others, a folder or
// a link in its place) is set aside and replaced when no sealed journal
// waits, and kept with what to do when one does, each said in French; a
// temporary of an earlier run with this process's pid no longer keeps the
// key from being made.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/journal_seal.hpp"
#include "app/start_notices.hpp"
#include "product/start_leftovers.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

struct JournalKey : ::testing::Test {
  test::TempDir data;
  test::ScopedEnv env;
  fs::path folder() const { return data / "apply-journal"; }
  fs::path key() const { return folder() / "seal.key"; }
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.path().string());
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms::owner_all);
    clear_start_notices_for_tests();
  }
  void TearDown() override { clear_start_notices_for_tests(); }
  std::string notices() const {
    std::string out;
    for (const auto& n : start_notices()) out += n + "\n";
    return out;
  }
  void write_key(const std::string& bytes, fs::perms mode) const {
    test::write_file(key(), bytes);
    fs::permissions(key(), mode);
  }
};

constexpr const char* kDamaged = "est endommagée";
constexpr const char* kForeign =
    "n’est pas un fichier à toi seul (c’est un lien, un dossier, le fichier d’un autre utilisateur ou un fichier que "
    "d’autres peuvent lire)";

TEST_F(JournalKey, OneTheSealCannotUseIsSetAsideAndANewOneMadeWhenNoJournalWaits) {
  test::TempDir outside;
  test::write_file(outside / "elsewhere", std::string(32, 'k'));
  struct Row {
    const char* note;
    std::function<void()> plant;
    const char* state;
    bool root_only = false;
  };
  const std::vector<Row> rows = {
      {"cut", [&] { write_key("abcde", fs::perms::owner_read | fs::perms::owner_write); }, kDamaged},
      {"readable by others", [&] { write_key(std::string(32, 'r'), fs::perms::owner_read | fs::perms::owner_write |
                                                                     fs::perms::others_read); }, kForeign},
      {"another user's",
       [&] {
         write_key(std::string(32, 'o'), fs::perms::owner_read | fs::perms::owner_write);
         ASSERT_EQ(::chown(key().c_str(), 65534, 65534), 0);
       },
       kForeign, true},
      {"a folder", [&] { test::write_file(key() / "inside", "the user's own"); }, kForeign},
      {"a link", [&] { fs::create_symlink(outside / "elsewhere", key()); }, kForeign},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    if (row.root_only && ::geteuid() != 0) continue;
    fs::remove_all(folder());
    fs::create_directories(folder());
    clear_start_notices_for_tests();
    row.plant();
    struct stat before {};
    ASSERT_EQ(::lstat(key().c_str(), &before), 0);
    repair_journal_key();
    EXPECT_EQ(notices(), "La clé qui scelle les journaux de Mirvalde (" + key().string() + ") " + row.state +
                             " : aucun journal ne l’attendait, elle a été mise de côté sous " +
                             (folder() / "seal-1.key").string() + " et une nouvelle clé a été faite.\n");
    struct stat aside {};
    ASSERT_EQ(::lstat((folder() / "seal-1.key").c_str(), &aside), 0) << "what stood there is kept";
    EXPECT_EQ(aside.st_ino, before.st_ino);
    EXPECT_TRUE(JournalSeal::open(false).ok()) << "a new key";
    EXPECT_EQ(journal_seal_key_state(), SealKeyState::Good);
    EXPECT_EQ(test::read_file(outside / "elsewhere"), std::string(32, 'k'));
  }
}

TEST_F(JournalKey, OneAJournalWaitsForIsKeptAndTheNoticeSaysWhatToDo) {
  for (const fs::path journal : {folder() / "req-1.json", data / "storage-move-journal.json"}) {
    SCOPED_TRACE(journal);
    clear_start_notices_for_tests();
    write_key("abcde", fs::perms::owner_read | fs::perms::owner_write);
    test::write_file(journal, "{}");
    repair_journal_key();
    EXPECT_EQ(notices(), "La clé qui scelle les journaux de Mirvalde (" + key().string() +
                             ") est endommagée. Un journal interrompu l’attend et ne peut pas être vérifié sans elle : "
                             "rien n’en est repris, et la clé reste en place. Journal : " + journal.string() +
                             ". Vérifie à la main les fichiers que ce journal nomme, puis supprime-le : au démarrage "
                             "suivant, Mirvalde mettra la clé de côté et en fera une nouvelle.\n");
    EXPECT_EQ(test::read_file(key()), "abcde");
    EXPECT_FALSE(fs::exists(folder() / "seal-1.key"));
    // Meanwhile a move that needs a seal says why, naming the key.
    EXPECT_EQ(seal_key_problem_text().value_or("<none>"),
              "La clé qui scelle les journaux de Mirvalde (" + key().string() +
                  ") est endommagée : aucun journal ne peut être scellé, rien n’a été déplacé. Redémarre Mirvalde : si "
                  "aucun journal interrompu ne l’attend, il mettra la clé de côté et en fera une nouvelle.");
    fs::remove(journal);
  }
}

TEST_F(JournalKey, AGoodOrMissingKeyIsLeftAsItIs) {
  repair_journal_key();
  EXPECT_EQ(notices(), "");
  ASSERT_TRUE(JournalSeal::open(true).ok());
  const std::string made = test::read_file(key());
  repair_journal_key();
  EXPECT_EQ(notices(), "");
  EXPECT_EQ(test::read_file(key()), made);
  EXPECT_FALSE(seal_key_problem_text().has_value());
}

// An earlier run of the same pid (every run in a pid namespace has one)
// was killed while it wrote the key's temporary: the start removes it, and
// the key is made all the same where the start has not run.
TEST_F(JournalKey, ATemporaryOfThisPidLeftByAnEarlierRunKeepsNothingFromBeingSealed) {
  const fs::path mine = folder() / ("seal.key." + std::to_string(::getpid()) + ".tmp");
  test::write_file(mine, "cut");
  auto sealed = JournalSeal::open(true);
  EXPECT_TRUE(sealed.ok()) << sealed.message();
  EXPECT_FALSE(fs::exists(mine));
  fs::remove(key());
  test::write_file(mine, "cut");
  // Another run's, whose process has ended (one still running keeps its own).
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(ended, &status, 0), ended);
  const fs::path earlier = folder() / ("seal.key." + std::to_string(ended) + ".tmp");
  test::write_file(earlier, "cut");
  const auto removed = remove_seal_key_leftovers();
  EXPECT_EQ(removed.size(), 2u);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(earlier));
}

}  // namespace
}  // namespace mvd
