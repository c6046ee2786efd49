// The newest file of a store with backups is never lost, through the real
// mvd-ipc tool: when it is empty, cut short, garbage or not readable, the
// older copy that stands in for it is said in the start notices and in the
// answer, naming both files, and the next save keeps the newest file aside
// under a name of its own; a folder or a link in its place is said and left
// alone, and every save refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/file_rights.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// One store: the command that lists it, the one that saves an entry named
// `word`, and the file.
struct StoreRow {
  const char* label;
  const char* kind;     // how the notices name the file
  const char* listing;  // the command whose answer shows what was loaded
  std::function<std::string(const std::string& word)> save;
  const char* file;
  bool entries;  // a list that a save adds to, or one setting that it replaces
};

std::string task_save(const std::string& word) {
  return R"({"id":1,"cmd":"saved_task_save","args":{"task":{"id":")" + word +
         R"(","scope":"personal","workspace":"","conversationId":"","title":")" + word +
         R"(","objective":"","constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}}})";
}

std::string memory_save(const std::string& word) {
  return R"({"id":1,"cmd":"saved_memory_save","args":{"id":null,"scope":"personal","workspace":"","text":")" + word +
         R"("}})";
}

std::string runtime_save(const std::string& word) {
  return R"({"id":1,"cmd":"local_runtime_save","args":{"executable":"","modelFile":"/models/)" + word +
         R"(.gguf","developerOverride":false}})";
}

const StoreRow kStores[] = {
    {"saved tasks", "Le fichier des tâches mémorisées", "saved_task_list", task_save, "saved-tasks.json", true},
    {"saved memories", "Le fichier des informations mémorisées", "saved_memory_list", memory_save,
     "saved-memories.json", true},
    {"local runtime", "Le fichier des réglages du runtime local", "local_runtime_status", runtime_save,
     "local-runtime.json", false},
};

// What takes the newest file's place, and how the notices say it.
enum class Damage { Empty, Truncated, Garbage, Unreadable, Folder, Link };
struct DamageRow {
  Damage damage;
  const char* label;
  const char* state;
};
const DamageRow kDamages[] = {
    {Damage::Empty, "empty", "est endommagé"},
    {Damage::Truncated, "cut short", "est endommagé"},
    {Damage::Garbage, "garbage", "est endommagé"},
    {Damage::Unreadable, "mode 000", "est illisible (Mirvalde n’a pas le droit de le lire)"},
    {Damage::Folder, "a folder", "est remplacé par un dossier"},
    {Damage::Link, "a link", "est un lien, que Mirvalde ne suit pas"},
};

bool set_aside(Damage d) { return d != Damage::Folder && d != Damage::Link; }

class StoreGenerations : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.string())
        .set("LOCALAPPDATA", (dir.path() / "local").string())
        .set("HOME", (dir.path() / "home").string())
        .set("XDG_CONFIG_HOME", (dir.path() / "xdg-config").string())
        .set("XDG_DATA_HOME", (dir.path() / "xdg-data").string())
        .set("MVD_LOCAL_RUNTIME_FILE", (data / "local-runtime.json").string())
        .unset("MVD_STORAGE_CONFIG")
        .unset("MVD_MODEL_STORE")
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    fs::create_directories(data);
  }

  static std::string ask(test::LineProcess& tool, const std::string& line) {
    return tool.ask(line, 30000).value_or("<no answer>");
  }

  test::TempDir dir;
  test::ScopedEnv env;
  fs::path data = dir.path() / "data";
};

TEST_F(StoreGenerations, TheNewestFileIsSaidKeptAsideAndNeverDestroyed) {
  for (const StoreRow& store : kStores) {
    for (const DamageRow& row : kDamages) {
      SCOPED_TRACE(std::string(store.label) + ", newest file " + row.label);
      fs::remove_all(data);
      fs::create_directories(data);
      const fs::path file = data / store.file;
      const fs::path backup = data / (std::string(store.file) + ".bak");
      {
        test::LineProcess tool(test::bound_by_file_modes({MVD_IPC_TOOL}));
        for (const char* word : {"older", "newest"}) {
          const std::string answer = ask(tool, store.save(word));
          ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
        }
      }
      const std::string newest = test::read_file(file);
      ASSERT_NE(newest.find("newest"), std::string::npos);
      ASSERT_NE(test::read_file(backup).find("older"), std::string::npos);
      ASSERT_EQ(test::read_file(backup).find("newest"), std::string::npos);

      std::string damaged = newest;
      const fs::path elsewhere = dir.path() / "elsewhere.json";
      switch (row.damage) {
        case Damage::Empty: damaged.clear(); break;
        case Damage::Truncated: damaged.resize(newest.size() / 2); break;
        case Damage::Garbage: damaged = std::string("\0\0\x9f garbage", 11); break;
        default: break;
      }
      if (row.damage == Damage::Folder) {
        fs::remove(file);
        fs::create_directory(file);
        test::write_file(file / "inside.txt", "the user's");
      } else if (row.damage == Damage::Link) {
        test::write_file(elsewhere, newest);
        fs::remove(file);
        fs::create_symlink(elsewhere, file);
      } else {
        test::write_file(file, damaged);
        if (row.damage == Damage::Unreadable) fs::permissions(file, fs::perms::none);
      }

      test::LineProcess tool(test::bound_by_file_modes({MVD_IPC_TOOL}));
      std::string older = std::string(store.kind) + " " + row.state + " : " + file.string() +
                          ". Sa copie de secours la plus récente a été chargée à sa place : " + backup.string() + ". " +
                          (set_aside(row.damage)
                               ? "Le prochain enregistrement le mettra de côté sous un nom à lui, sans l’effacer."
                               : "Rien n’y sera enregistré tant qu’il restera à cette place.");
      if (row.damage == Damage::Unreadable) older += "\\nDétails techniques : Permission denied";
      // Said at start, then in the answer of the command that loads it.
      const std::string status = ask(tool, R"({"id":1,"cmd":"onboarding_status","args":{"replay":false,"preview":false}})");
      EXPECT_NE(status.find(older), std::string::npos) << status;
      const std::string listed = ask(tool, std::string(R"({"id":1,"cmd":")") + store.listing + R"(","args":{}})");
      EXPECT_NE(listed.find("\"ok\":true"), std::string::npos) << listed;
      EXPECT_NE(listed.find("older"), std::string::npos) << listed;
      EXPECT_EQ(listed.find("newest"), std::string::npos) << listed;
      EXPECT_NE(listed.find(R"(,"notices":[")" + older + "\"]}"), std::string::npos) << listed;

      const std::string saved = ask(tool, store.save("third"));
      if (set_aside(row.damage)) {
        const fs::path aside = data / (file.stem().string() + "-1.json");
        EXPECT_NE(saved.find("\"ok\":true"), std::string::npos) << saved;
        // One notice, the one that says where the file went: the load's word
        // that the save would set it aside is not told beside it.
        EXPECT_NE(saved.find(R"(,"notices":[")" + std::string(store.kind) + " " + row.state +
                             " : il a été mis de côté sous " + aside.string() +
                             ", sans être effacé, et l’enregistrement est reparti de sa copie de secours " +
                             backup.string() + ".\"]}"),
                  std::string::npos)
            << saved;
        if (row.damage == Damage::Unreadable) fs::permissions(aside, fs::perms::owner_read);
        EXPECT_EQ(test::read_file(aside), damaged) << "the newest file is kept whole";
        const std::string now = test::read_file(file);
        if (store.entries) EXPECT_NE(now.find("older"), std::string::npos) << now;
        EXPECT_NE(now.find("third"), std::string::npos) << now;
      } else {
        const std::string what = row.damage == Damage::Folder
                                     ? "un dossier occupe la place du fichier " + file.string() +
                                           ". Il est laissé tel quel ; rien n’y a été écrit."
                                     : "un lien occupe la place du fichier " + file.string() +
                                           ". Mirvalde ne remplace pas un lien par un fichier : rien n’a été écrit.";
        EXPECT_NE(saved.find(R"("ok":false,"error":"Impossible d'enregistrer )"), std::string::npos) << saved;
        EXPECT_NE(saved.find(what), std::string::npos) << saved;
        if (row.damage == Damage::Folder) {
          EXPECT_TRUE(fs::is_directory(fs::symlink_status(file)));
          EXPECT_EQ(test::read_file(file / "inside.txt"), "the user's");
        } else {
          EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
          EXPECT_EQ(test::read_file(elsewhere), newest);
        }
        EXPECT_EQ(test::read_file(backup).find("third"), std::string::npos) << "nothing rotated";
      }
    }
  }
}

}  // namespace
}  // namespace mvd
