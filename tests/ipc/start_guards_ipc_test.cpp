// What a start does with what it finds in the data folder, through the
// mvd-ipc tool on real files in scratch folders: a backups folder reached
// through a link, journals that are not the user's own regular files (a
// pipe, a file others may write, another owner), and the clean-up's table of
// names that go and names that stay. Each start's notices are read back as
// the window reads them (onboarding_status).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "records/base64.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/temp_dir.hpp"

namespace mvd::ipc {
namespace {

namespace fs = std::filesystem;

std::string json_text(const std::string& s) { return json::to_compact(json::Value(s)); }

class StartGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MVD_DATA_DIR", data.path().c_str(), 1);
    setenv("LOCALAPPDATA", local.path().c_str(), 1);
    for (const char* v : {"MVD_LOCAL_RUNTIME_FILE", "MVD_MODEL_STORE", "MVD_STORAGE_CONFIG", "MVD_TASK_HISTORY_DIR",
                          "MVD_CHECKPOINT_DIR", "MVD_CONVERSATIONS_DIR", "MVD_MODEL_PLACEMENT",
                          "MVD_RUNTIME_SELECTION_FILE"})
      unsetenv(v);
  }
  void TearDown() override { unsetenv("MVD_DATA_DIR"); }

  fs::path backups() const { return data / "Sauvegardes manuelles"; }

  // One start of the tool, bounded: whether it answered, and the start
  // notices it gave the window.
  struct Start {
    bool answered = false;
    std::vector<std::string> notices;
    std::string err;
    std::string joined() const {
      std::string out;
      for (const auto& n : notices) out += n + "\n";
      return out;
    }
    bool says(const std::string& part) const { return joined().find(part) != std::string::npos; }
  };
  static Start start(const std::string& extra = "") {
    platform::BoundedRun bounded;
    bounded.limit = std::chrono::seconds(60);
    bounded.pipe_input = true;
    bounded.input = extra + R"({"id":9,"cmd":"onboarding_status","args":{"replay":false,"preview":false}})" "\n";
    const auto run = platform::run_bounded(platform::ProcessSpec::of(MVD_IPC_TOOL), bounded);
    Start out;
    out.err = run.err;
    const auto at = run.out.find(R"({"id":9,)");
    if (run.timed_out || at == std::string::npos) return out;
    auto parsed = json::parse(run.out.substr(at, run.out.find('\n', at) - at));
    if (!parsed) return out;
    const json::Value* value = parsed->get("value");
    const json::Value* notices = value ? value->get("start_notices") : nullptr;
    if (!notices || !notices->is_array()) return out;
    out.answered = true;
    for (const auto& n : notices->as_array())
      if (n.is_string()) out.notices.push_back(n.as_string());
    return out;
  }
  std::string call(const std::string& request) {
    test::LineProcess tool({MVD_IPC_TOOL});
    if (!tool.running()) return "<not started>";
    auto answer = tool.ask(request, 120000);
    tool.close_input();
    tool.wait_exit(60000);
    return answer ? *answer : "<no answer>";
  }

  // A restore journal as a restore cut short leaves it: the store it would
  // remove (saved-tasks.json, which the restore had created).
  std::string restore_journal() const {
    return R"({"safety_folder":"avant-restauration-1700000000000-1700000000001","stores":[{"name":"saved-tasks.json",)"
           R"("path":)" + json_text((data / "saved-tasks.json").string()) + R"(,"saved":false}]})";
  }
  // A preset change's journal: the presets as they were before the change.
  std::string preset_journal() const {
    return R"({"entries":[{"path":)" + json_text((data / "agent-presets.json").string()) + R"(,"bytes":)" +
           json_text(bytes_to_base64("{\"presets\":[],\"active_id\":\"avant\"}")) + "}]}";
  }

  test::TempDir data;
  test::TempDir local;
};

// A link in place of the backups folder: the start deletes none of the
// folders behind it and acts on no journal there, and a backup is refused
// rather than written there; each says why.
TEST_F(StartGuards, ALinkedBackupsFolderIsRefusedAndNothingOutsideIsTouched) {
  test::TempDir outside;
  std::vector<std::string> theirs;
  const auto now = fs::file_time_type::clock::now();
  for (int i = 0; i < 8; ++i) {
    const std::string name = "avant-restauration-1700000000000-" + std::to_string(1700000000001 + i);
    test::write_file(outside / name / "photo.jpg", "the user's own");
    fs::last_write_time(outside / name, now - std::chrono::minutes(20 - i));
    theirs.push_back(name);
  }
  test::write_file(outside / "restauration-en-cours.json", restore_journal());
  theirs.push_back("restauration-en-cours.json");
  std::sort(theirs.begin(), theirs.end());
  test::write_file(data / "saved-tasks.json", "the user's tasks");
  fs::create_directory_symlink(outside.path(), backups());

  const Start first = start();
  ASSERT_TRUE(first.answered) << first.err;
  EXPECT_EQ(test::folder_names(outside.path()), theirs);
  EXPECT_EQ(test::read_file(data / "saved-tasks.json"), "the user's tasks");
  EXPECT_TRUE(first.says("Un lien tient la place du dossier " + backups().string())) << first.joined();

  for (const char* cmd : {"manual_backup_create", "manual_backup_list"}) {
    SCOPED_TRACE(cmd);
    const std::string answer = call(R"({"id":1,"cmd":")" + std::string(cmd) + R"("})");
    EXPECT_NE(answer.find(R"("ok":false)"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Un lien tient la place du dossier"), std::string::npos) << answer;
  }
  EXPECT_EQ(test::folder_names(outside.path()), theirs);
  for (const auto& name : theirs)
    if (name.starts_with("avant-")) EXPECT_EQ(test::read_file(outside / name / "photo.jpg"), "the user's own");
}

// Journals the start may act on only as regular files of the user's own
// that no one else may write: a pipe (which must not hold the start), a
// file writable by the group or by others, another user's file. Each is
// kept as it is, nothing is written, and the start says so naming it; the
// same journal as the user's own private file is acted on, and that too is
// said.
TEST_F(StartGuards, OnlyTheUsersOwnPrivateJournalsAreActedOn) {
  struct Journal {
    const char* what;
    fs::path file;
    std::string text;
    fs::path store;        // the file acting on the journal would change
    const char* undone;    // what the start says when it acts on it
  };
  const Journal journals[] = {
      {"restore", backups() / "restauration-en-cours.json", restore_journal(), data / "saved-tasks.json",
       "Restauration interrompue : l'état précédent a été rétabli"},
      {"preset change", data / "preset-change-journal.json", preset_journal(), data / "agent-presets.json",
       "configuration restaurée"},
  };
  struct Form {
    const char* name;
    mode_t mode;  // 0: a pipe
    uid_t owner;
  };
  const uid_t me = ::geteuid();
  const Form forms[] = {
      {"a pipe", 0, me},
      {"writable by the group", 0620, me},
      {"writable by others", 0602, me},
      {"another user's", 0600, 4242},
  };
  for (const auto& journal : journals) {
    for (const auto& form : forms) {
      SCOPED_TRACE(std::string(journal.what) + ", " + form.name);
      fs::remove_all(data.path());
      fs::create_directories(backups());
      test::write_file(journal.store, "as it is now");
      if (form.mode == 0) {
        ASSERT_EQ(::mkfifo(journal.file.c_str(), 0600), 0);
      } else {
        test::write_file(journal.file, journal.text);
        ASSERT_EQ(::chmod(journal.file.c_str(), form.mode), 0);
        ASSERT_EQ(::chown(journal.file.c_str(), form.owner, form.owner), 0);
      }
      const Start s = start();
      ASSERT_TRUE(s.answered) << "the start did not answer: " << s.err;
      EXPECT_EQ(test::read_file(journal.store), "as it is now");
      struct stat st {};
      if (::lstat(journal.file.c_str(), &st) != 0) {
        ADD_FAILURE() << "the journal was not kept";
        continue;
      }
      if (form.mode == 0) {
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      } else {
        EXPECT_EQ(test::read_file(journal.file), journal.text);
        EXPECT_EQ(st.st_mode & 07777, form.mode);
        EXPECT_EQ(st.st_uid, form.owner);
      }
      EXPECT_TRUE(s.says("n’a pas été utilisé")) << s.joined();
      EXPECT_TRUE(s.says(journal.file.string())) << s.joined();
      EXPECT_FALSE(s.says(journal.undone)) << s.joined();
    }
    SCOPED_TRACE(std::string(journal.what) + ", the user's own");
    fs::remove_all(data.path());
    fs::create_directories(backups());
    test::write_file(journal.store, "as it is now");
    test::write_file(journal.file, journal.text);
    ASSERT_EQ(::chmod(journal.file.c_str(), 0600), 0);
    const Start s = start();
    ASSERT_TRUE(s.answered) << s.err;
    EXPECT_FALSE(fs::exists(journal.file));
    EXPECT_NE(test::read_file(journal.store), "as it is now");
    EXPECT_TRUE(s.says(journal.undone)) << s.joined();
    EXPECT_TRUE(s.says(journal.store.string())) << s.joined();
  }
}

// The start's clean-up: what the program itself leaves behind goes, in each
// of its own folders (the data folder's, LOCALAPPDATA's, a store root's, the
// backups' and each backup's); what merely looks like it, or lies in a
// folder of the user's, stays. One notice names what went.
TEST_F(StartGuards, TheCleanUpRemovesOnlyTheProgramsOwnLeftovers) {
  test::TempDir store;
  test::TempDir outside;
  test::write_file(data / "storage-locations.json", R"({"schema":1,"model_preferred":)" +
                                                        json_text(store.path().string()) + R"(,"model_roots":[)" +
                                                        json_text(store.path().string()) + "]}");
  const auto now = fs::file_time_type::clock::now();
  const fs::path mine = backups() / "avant-restauration-mes-photos";
  test::write_file(mine / "photo.jpg", "the user's own");
  fs::last_write_time(mine, now - std::chrono::hours(2));
  std::vector<fs::path> safety;
  for (int i = 0; i < 6; ++i) {
    safety.push_back(backups() / ("avant-restauration-1700000000000-" + std::to_string(1700000000001 + i)));
    test::write_file(safety.back() / "agent-presets.json", "{}");
    fs::last_write_time(safety.back(), now - std::chrono::minutes(60 - i));
  }
  test::write_file(backups() / "1700000000002" / "manifest.json", "{}");
  test::write_file(outside / "agent-presets.json", "the user's own");
  fs::create_directory_symlink(outside.path(), backups() / "1700000000004");

  const std::vector<fs::path> go = {
      data / "conversations.json.999999.1.mvd-tmp",
      backups() / "1700000000001",  // a backup cut before its manifest
      backups() / "1700000000002" / "agent-presets.json.999999.3.mvd-tmp",
      safety.back() / "saved-tasks.json.999999.8.mvd-tmp",
      local / "Mirvalde" / "local-runtime.json.999999.4.mvd-tmp",
      store / "index.json.999999.5.mvd-tmp",
      data / "task-history" / "r.json.999999.6.mvd-tmp",
      data / "apply-journal" / "seal.key.999999.tmp",  // a journal key's making cut short
      safety.front(),  // the oldest of six of the program's safety folders
  };
  test::write_file(go[0], "cut");
  test::write_file(go[1] / "agent-presets.json", "{}");
  for (std::size_t i = 2; i < 8; ++i) test::write_file(go[i], "cut");
  const std::vector<fs::path> stay = {
      mine / "photo.jpg",
      data / "projets" / "app" / "build.12.34.mvd-tmp",
      backups() / "1700000000003-copie" / "agent-presets.json",
      data / "notes.12.mvd-tmp",
      data / "x.json.999999.7.mvd-tmp" / "inside",
      data / "apply-journal" / "seal.key.12.tmp.old",
      data / "apply-journal" / "seal.key.x12.tmp",
      data / "projets" / "app" / "seal.key.999999.tmp",
      outside / "agent-presets.json",
      backups() / "1700000000002" / "manifest.json",
      // A folder of the user's among the backups: a year, holding a backup
      // the user moved there, or a photo; a time the program never gave an
      // id; and an id without a manifest that holds more than a backup.
      backups() / "2024" / "1700000000000" / "saved-tasks.json",
      backups() / "2024" / "photo.jpg",
      backups() / "9999999999999" / "saved-tasks.json",
      backups() / "1700000000006" / "saved-tasks.json",
      backups() / "1700000000006" / "photo.jpg",
      backups() / "avant-restauration-1700000000000-1690000000000" / "photo.jpg",
  };
  for (std::size_t i = 1; i < 8; ++i) test::write_file(stay[i], "the user's own");
  for (std::size_t i = 10; i < stay.size(); ++i) test::write_file(stay[i], "the user's own");

  const Start s = start();
  ASSERT_TRUE(s.answered) << s.err;
  for (const auto& p : go) EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  for (const auto& p : stay) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(backups() / "1700000000004"));
  EXPECT_EQ(test::read_file(mine / "photo.jpg"), "the user's own");
  for (std::size_t i = 1; i < safety.size(); ++i) EXPECT_TRUE(fs::exists(safety[i])) << safety[i];
  const auto said = std::count_if(s.notices.begin(), s.notices.end(), [](const std::string& n) {
    return n.starts_with("Au démarrage, Mirvalde a retiré ce qu’il avait laissé derrière lui : ");
  });
  EXPECT_EQ(said, 1) << s.joined();
  EXPECT_TRUE(s.says("1 sauvegarde interrompue avant la fin (sans manifeste)")) << s.joined();
  // The id folder that holds more than a backup is said, and kept.
  EXPECT_TRUE(s.says("ces dossiers ressemblent à des sauvegardes interrompues mais contiennent autre chose que les "
                     "fichiers d’une sauvegarde : " + (backups() / "1700000000006").string() + "."))
      << s.joined();
  EXPECT_TRUE(s.says("Éléments retirés : ")) << s.joined();
  for (const auto& p : go) EXPECT_TRUE(s.says(p.string())) << p << "\n" << s.joined();

  const Start again = start();
  ASSERT_TRUE(again.answered) << again.err;
  EXPECT_FALSE(again.says("Au démarrage, Mirvalde a retiré")) << again.joined();
}

}  // namespace
}  // namespace mvd::ipc
