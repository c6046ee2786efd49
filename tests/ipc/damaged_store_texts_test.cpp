// A state file that is there but does not read as its record is named in
// the commands' answers through the real mvd-ipc tool: damaged, and kept in
// place with nothing written over it, never an empty list or the defaults
// without a word.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

TEST_F(DamagedStore, TheStorageSettingsAreNamedInTheStatusAndNeverReplaced) {
  const fs::path config = data / "storage-locations.json";
  test::LineProcess tool({MVD_IPC_TOOL});
  // Sound or absent, the status carries no notice.
  EXPECT_NE(ask(tool, "storage_status").find(R"("notice":"")"), std::string::npos);

  test::write_file(config, kDamaged);
  const std::string text = damaged_text("Le fichier des emplacements de stockage", config);
  const std::string status = ask(tool, "storage_status");
  EXPECT_NE(status.find(R"("ok":true)"), std::string::npos) << status;
  EXPECT_NE(status.find(R"("notice":")" + text + "\""), std::string::npos) << status;

  const fs::path chosen = dir.path() / "elsewhere";
  for (const char* mode : {"keep", "move"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(ask(tool, "storage_apply",
                  R"({"category":"cache","path":")" + chosen.string() + R"(","mode":")" + mode + R"("})"),
              error_answer(text));
  }
  EXPECT_EQ(test::read_file(config), kDamaged);
  EXPECT_FALSE(fs::exists(chosen)) << "a refused apply makes no folder";
}

}  // namespace
}  // namespace mvd
