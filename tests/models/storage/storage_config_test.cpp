// The storage configuration's runtime root: the file's rules (an unusable
// file is the defaults), its override and the prepared installation's
// default folder.
#include <gtest/gtest.h>

#include "app/data_dir_layout.hpp"
#include "models/storage/storage_config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

class StorageConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.path().string());
    env.set("LOCALAPPDATA", (data / "localappdata").string());
    env.unset("MVD_STORAGE_CONFIG");
  }
  test::TempDir data;
  test::ScopedEnv env;
};

TEST_F(StorageConfigTest, RuntimeRootFromTheFile) {
  EXPECT_EQ(models::configured_runtime_root(), std::nullopt) << "no file, no installation layout";
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> root;
  } rows[] = {
      {"set", R"({"schema":1,"model_preferred":"/m","runtime_root":"/srv/rt"})", "/srv/rt"},
      {"kept as stored", R"({"model_preferred":"/m","schema":7,"runtime_root":" /srv/rt ","x":null})", " /srv/rt "},
      {"blank", R"({"schema":1,"model_preferred":"/m","runtime_root":"  "})", std::nullopt},
      {"absent", R"({"schema":1,"model_preferred":"/m"})", std::nullopt},
      {"roots only", R"({"schema":1,"model_preferred":"","model_roots":["/a"],"runtime_root":"/r"})", "/r"},
      {"no model root at all", R"({"schema":1,"model_preferred":" ","runtime_root":"/r"})", std::nullopt},
      {"no schema", R"({"model_preferred":"/m","runtime_root":"/r"})", std::nullopt},
      {"negative schema", R"({"schema":-1,"model_preferred":"/m","runtime_root":"/r"})", std::nullopt},
      {"schema too large", R"({"schema":4294967296,"model_preferred":"/m","runtime_root":"/r"})", std::nullopt},
      {"null vision root", R"({"schema":1,"model_preferred":"/m","vision_root":null,"runtime_root":"/r"})",
       std::nullopt},
      {"key twice", R"({"schema":1,"model_preferred":"/m","runtime_root":"/r","runtime_root":"/s"})", std::nullopt},
      {"trailing text", R"({"schema":1,"model_preferred":"/m","runtime_root":"/r"} x)", std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" R"({"schema":1,"model_preferred":"/m","runtime_root":"/r"})", std::nullopt},
      {"not JSON", "runtime_root=/r", std::nullopt},
  };
  for (const auto& row : rows) {
    data.write("storage-locations.json", row.text);
    EXPECT_EQ(models::configured_runtime_root(), row.root) << row.what;
  }
}

TEST_F(StorageConfigTest, TheOverrideNamesTheFile) {
  data.write("other.json", R"({"schema":1,"model_preferred":"/m","runtime_root":"/elsewhere"})");
  data.write("storage-locations.json", R"({"schema":1,"model_preferred":"/m","runtime_root":"/here"})");
  env.set("MVD_STORAGE_CONFIG", "  " + (data / "other.json").string() + "  ");
  EXPECT_EQ(models::configured_runtime_root(), "/elsewhere");
  env.set("MVD_STORAGE_CONFIG", "   ");
  EXPECT_EQ(models::configured_runtime_root(), "/here");
  env.set("MVD_STORAGE_CONFIG", (data / "none.json").string());
  EXPECT_EQ(models::configured_runtime_root(), std::nullopt);
}

TEST_F(StorageConfigTest, APreparedInstallationDefaultsToItsRuntimeFolder) {
  data.write("stockage.mvd.json", R"({"schema":1})");
  data.write("stockage.mvd.ready.json", R"({"schema":1})");
  ASSERT_TRUE(is_installation_data_dir(data.path()));
  const std::string folder = (data / "Runtime Local MVD").string();
  EXPECT_EQ(models::configured_runtime_root(), folder);
  // The file lives in the layout's configuration folder; a broken one is the defaults.
  const auto file = installation_data_path(data.path(), "storage-locations.json");
  std::filesystem::create_directories(file.parent_path());
  test::write_file(file, "{");
  EXPECT_EQ(models::configured_runtime_root(), folder);
  test::write_file(file, R"({"schema":1,"model_preferred":"/m","runtime_root":"/r"})");
  EXPECT_EQ(models::configured_runtime_root(), "/r");
}

}  // namespace
}  // namespace mvd
