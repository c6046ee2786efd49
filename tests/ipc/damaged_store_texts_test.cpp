// A state file that is there but does not read as its record is named in
// the commands' answers through the real mvd-ipc tool: damaged, and kept in
// place with nothing written over it, never an empty list or the defaults
// without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDamaged = "{ \"models\": [ {\"id\": ";

std::string damaged_text(const std::string& kind, const fs::path& path) {
  return kind + " est endommagé. Il est conservé tel quel à sa place : " + path.string() + ". Rien n’y a été écrit.";
}

std::string error_answer(const std::string& text) { return R"({"id":1,"ok":false,"error":")" + text + "\"}"; }

class DamagedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.string())
        .set("LOCALAPPDATA", (dir.path() / "local").string())
        .set("HOME", (dir.path() / "home").string())
        .set("XDG_CONFIG_HOME", (dir.path() / "xdg-config").string())
        .set("XDG_DATA_HOME", (dir.path() / "xdg-data").string())
        .unset("MVD_STORAGE_CONFIG")
        .unset("MVD_MODEL_STORE")
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_MANAGED_RUNTIME_DIR")
        .set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    fs::create_directories(data);
  }
  std::string ask(test::LineProcess& tool, const std::string& cmd, const std::string& args = "{}") {
    return tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", 30000).value_or("<no answer>");
  }

  test::TempDir dir;
  test::ScopedEnv env;
  fs::path data = dir.path() / "data";
};

TEST_F(DamagedStore, TheModelIndexIsNamedInsteadOfAnEmptyLibrary) {
  const fs::path index = data / "models" / "index.json";
  test::write_file(index, kDamaged);
  test::LineProcess tool({MVD_IPC_TOOL});
  EXPECT_EQ(ask(tool, "model_store_list"),
            error_answer(damaged_text("L’index de la bibliothèque de modèles", index)));
  EXPECT_EQ(test::read_file(index), kDamaged);

  // Mended, the library lists again.
  test::write_file(index, R"({"models":[]})");
  EXPECT_EQ(ask(tool, "model_store_list"), R"({"id":1,"ok":true,"value":[]})");
}

TEST_F(DamagedStore, TheRuntimeSelectionIsNamedAfterRuntimeIndisponible) {
  const fs::path selection = data / "runtime-selection.json";
  test::write_file(selection, kDamaged);
  test::LineProcess tool({MVD_IPC_TOOL});
  const std::string refused =
      error_answer("Runtime indisponible. " + damaged_text("Le choix des modèles et des services", selection));
  EXPECT_EQ(ask(tool, "runtime_settings_get"), refused);
  EXPECT_EQ(ask(tool, "runtime_settings_save",
                R"({"update":{"runtime_id":"ollama","front_model":"a","coding_model":"b","base_url":""}})"),
            refused);
  EXPECT_EQ(test::read_file(selection), kDamaged);
}

// Whatever stands in the storage settings' place and does not read as them
// (bad or cut bytes, a folder, a link to nowhere) is named in the status
// and at the start, and no apply writes over it: the defaults the views
// show in its stead would drop the user's model folders.
TEST_F(DamagedStore, TheStorageSettingsAreNamedInTheStatusAndNeverReplaced) {
  const fs::path config = data / "storage-locations.json";
  {
    test::LineProcess tool({MVD_IPC_TOOL});
    // Sound or absent, the status carries no notice.
    EXPECT_NE(ask(tool, "storage_status").find(R"("notice":"")"), std::string::npos);
  }
  const std::string kept_models = (dir.path() / "mes-modeles").string();
  const struct {
    const char* name;
    std::function<void()> plant;
    std::string details;  // the system's text after the sentence, when it could not be read
  } rows[] = {
      {"bad bytes", [&] { test::write_file(config, kDamaged); }, ""},
      {"cut short",
       [&] {
         test::write_file(config, R"({"schema":1,"model_preferred":")" + kept_models + R"(","model_roots":[")");
       },
       ""},
      {"a folder in its place", [&] { test::write_file(config / "mine.txt", "à moi"); }, "Is a directory"},
      {"a link to nowhere", [&] { fs::create_symlink(dir.path() / "gone.json", config); }, "No such file or directory"},
  };
  const auto string_at = [](const json::Value* v, const char* key) {
    const std::string* s = v ? v->get_string(key) : nullptr;
    return s ? *s : std::string("<missing>");
  };
  const auto snapshot = [&] {
    std::string out = fs::is_symlink(config) ? "link:" + fs::read_symlink(config).string() : "";
    if (fs::is_directory(config) && !fs::is_symlink(config)) out += "folder:" + test::read_file(config / "mine.txt");
    else if (fs::is_regular_file(config)) out += "file:" + test::read_file(config);
    return out;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(config);
    row.plant();
    const std::string before = snapshot();
    std::string text = damaged_text("Le fichier des emplacements de stockage", config);
    if (!row.details.empty()) text += "\nDétails techniques : " + row.details;
    test::LineProcess tool({MVD_IPC_TOOL});
    const auto status = json::parse(ask(tool, "storage_status"));
    ASSERT_TRUE(status);
    ASSERT_TRUE(status->get("ok")->as_bool());
    EXPECT_EQ(string_at(status->get("value"), "notice"), text);
    const auto started = json::parse(ask(tool, "onboarding_status", R"({"replay":false,"preview":false})"));
    ASSERT_TRUE(started);
    const auto& notices = started->get("value")->get("start_notices")->as_array();
    EXPECT_TRUE(std::any_of(notices.begin(), notices.end(),
                            [&](const json::Value& n) { return n.is_string() && n.as_string() == text; }))
        << json::to_compact(*started);

    const fs::path chosen = dir.path() / "elsewhere";
    for (const char* mode : {"keep", "move"}) {
      SCOPED_TRACE(mode);
      const auto applied = json::parse(ask(
          tool, "storage_apply", R"({"category":"cache","path":")" + chosen.string() + R"(","mode":")" + mode + R"("})"));
      ASSERT_TRUE(applied);
      EXPECT_EQ(string_at(&*applied, "error"), text) << json::to_compact(*applied);
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(chosen)) << "a refused apply makes no folder";
  }
}

}  // namespace
}  // namespace mvd
