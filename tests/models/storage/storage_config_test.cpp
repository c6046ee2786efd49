// The storage configuration on real files: the file's rules (an unusable
// file is the defaults), the normalisation, the defaults in a plain and in a
// prepared installation folder, the derived roots and the partial file of a
// download.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/data_dir_layout.hpp"
#include "models/storage/storage_config.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Each test works in its own scratch folder, which doubles as the data directory. Because data is
// declared before env, env is destroyed first, while the folder its variables point into still
// exists.
class StorageConfigTest : public ::testing::Test {
 protected:
  // Both overrides are unset so that a value from the caller's shell cannot replace the file or
  // the store root a test expects.
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.path().string());
    env.set("LOCALAPPDATA", (data / "localappdata").string());
    env.unset("MVD_STORAGE_CONFIG");
    env.unset("MVD_MODEL_STORE");
  }
  std::string in_data(const std::string& name) const { return (data / name).string(); }
  // The expected result for a folder without installation markers. The schema, vision and runtime
  // fields keep the struct's own initial values, so comparing whole configurations checks those as
  // well.
  models::StorageConfig plain_defaults() const {
    models::StorageConfig c;
    c.model_preferred = in_data("models");
    c.model_roots = {c.model_preferred};
    c.cache_root = in_data("cache");
    c.log_root = in_data("logs");
    return c;
  }
  test::TempDir data;
  test::ScopedEnv env;
};

TEST_F(StorageConfigTest, RuntimeRootFromTheFile) {
  EXPECT_EQ(models::configured_runtime_root(), std::nullopt) << "no file, no installation layout";
  // A nullopt row stands for two cases that look alike here: the whole file was refused, or only
  // runtime_root was blank or absent. Without an installation layout there is no default folder to
  // tell them apart.
  const struct {
    const char* what;
    // Schema numbers 1 and 7 both pass, while -1 and 4294967296 are refused. The latter is 2^32,
    // one more than an unsigned 32-bit number can hold.
    std::string text;
    // The stored text comes back byte for byte: " /srv/rt " keeps its spaces, although a value
    // made of spaces alone counts as no root.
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
  // The rows rewrite one file in turn and expect different answers from it, so a result remembered
  // from an earlier read would fail here.
  for (const auto& row : rows) {
    data.write("storage-locations.json", row.text);
    EXPECT_EQ(models::configured_runtime_root(), row.root) << row.what;
  }
}

TEST_F(StorageConfigTest, TheOverrideNamesTheFile) {
  data.write("other.json", R"({"schema":1,"model_preferred":"/m","runtime_root":"/elsewhere"})");
  data.write("storage-locations.json", R"({"schema":1,"model_preferred":"/m","runtime_root":"/here"})");
  // The variable's value is trimmed before it is used as a path, unlike runtime_root inside the
  // file.
  env.set("MVD_STORAGE_CONFIG", "  " + (data / "other.json").string() + "  ");
  EXPECT_EQ(models::configured_runtime_root(), "/elsewhere");
  // A blank override counts as unset, so the file in the data directory is read again.
  env.set("MVD_STORAGE_CONFIG", "   ");
  EXPECT_EQ(models::configured_runtime_root(), "/here");
  // An override naming a missing file does not fall back to storage-locations.json, which still
  // exists and says /here. The answer is that of a missing file.
  env.set("MVD_STORAGE_CONFIG", (data / "none.json").string());
  EXPECT_EQ(models::configured_runtime_root(), std::nullopt);
}

TEST_F(StorageConfigTest, APreparedInstallationDefaultsToItsRuntimeFolder) {
  data.write("stockage.mvd.json", R"({"schema":1})");
  data.write("stockage.mvd.ready.json", R"({"schema":1})");
  // A fatal assertion, because the expectations below would be about a plain folder if the two
  // marker files were not recognised.
  ASSERT_TRUE(is_installation_data_dir(data.path()));
  const std::string folder = (data / "Runtime Local MVD").string();
  EXPECT_EQ(models::configured_runtime_root(), folder);
  // The file lives in the layout's configuration folder; a broken one is the defaults.
  const auto file = installation_data_path(data.path(), "storage-locations.json");
  // The markers alone do not create the layout's configuration folder, so the test makes it before
  // writing the file there.
  std::filesystem::create_directories(file.parent_path());
  test::write_file(file, "{");
  EXPECT_EQ(models::configured_runtime_root(), folder);
  test::write_file(file, R"({"schema":1,"model_preferred":"/m","runtime_root":"/r"})");
  EXPECT_EQ(models::configured_runtime_root(), "/r");
}

TEST_F(StorageConfigTest, LoadingNormalisesTheFile) {
  const auto defaults = plain_defaults();
  EXPECT_EQ(models::load_storage_config(), defaults) << "no file";
  EXPECT_TRUE(fs::path(defaults.model_preferred).is_absolute());
  fs::create_directories(data / "models");
  EXPECT_EQ(models::load_storage_config(), defaults) << "with a models folder";
  // Copies the defaults and applies one row's change, so a row lists just the fields that differ
  // and the rest must still equal the defaults.
  auto with = [&](auto change) {
    auto c = defaults;
    change(c);
    return c;
  };
  // A refused file is dropped whole, not field by field: the row without any model root also gives
  // cache_root /c and runtime_root /r, and neither survives.
  const struct {
    const char* what;
    std::string text;
    // Blank values are treated by field. A cache_root of three spaces becomes the default cache
    // folder, but a vision_root of three spaces is kept, and vision_store_root resolves it later
    // to the model root.
    models::StorageConfig expected;
  } rows[] = {
      {"not JSON", "{", defaults},
      {"bare null", "null", defaults},
      {"no schema", R"({"model_preferred":"/m"})", defaults},
      {"null vision root", R"({"schema":1,"model_preferred":"/m","vision_root":null})", defaults},
      {"only the two keys", R"({"schema":1,"model_preferred":"/m"})", with([](auto& c) {
         c.model_preferred = "/m";
         c.model_roots = {"/m"};
       })},
      {"blank preferred takes the first root", R"({"schema":1,"model_preferred":"","model_roots":["/e/A","/f/B"]})",
       with([](auto& c) {
         c.model_preferred = "/e/A";
         c.model_roots = {"/e/A", "/f/B"};
       })},
      {"preferred goes in front, bytes compared", R"({"schema":1,"model_preferred":"/x/A","model_roots":["/x/a"]})",
       with([](auto& c) {
         c.model_preferred = "/x/A";
         c.model_roots = {"/x/A", "/x/a"};
       })},
      {"no root at all drops everything read",
       R"({"schema":1,"model_preferred":" ","model_roots":[],"cache_root":"/c","runtime_root":"/r"})", defaults},
      {"blank cache filled, blank vision kept",
       R"({"schema":7,"model_preferred":"/m","cache_root":"   ","log_root":"/l","vision_root":"   ",)"
       R"("vision_follows_models":false,"extra":[1]})",
       with([](auto& c) {
         c.schema = 7;
         c.model_preferred = "/m";
         c.model_roots = {"/m"};
         c.log_root = "/l";
         c.vision_root = "   ";
         c.vision_follows_models = false;
       })},
  };
  for (const auto& row : rows) {
    data.write("storage-locations.json", row.text);
    EXPECT_EQ(models::load_storage_config(), row.expected) << row.what;
    // Normalisation happens in memory only; loading must not write the filled-in values back to
    // disk.
    EXPECT_EQ(data.read("storage-locations.json"), row.text) << row.what << ": the file is left as it was";
  }
}

TEST_F(StorageConfigTest, DefaultsOfAPreparedInstallation) {
  data.write("stockage.mvd.json", R"({"schema":1})");
  data.write("stockage.mvd.ready.json", R"({"schema":1})");
  const auto c = models::load_storage_config();
  // Builds the expected paths with the same helper that maps an item name to its place in the
  // layout.
  const auto in_layout = [&](std::string_view item) { return installation_data_path(data.path(), item).string(); };
  EXPECT_EQ(c.model_preferred, in_layout("models"));
  EXPECT_EQ(c.model_roots, std::vector<std::string>{in_layout("models")});
  // With vision_follows_models false, the layout's own vision folder takes effect, which is why
  // vision_store_root returns it below.
  EXPECT_FALSE(c.vision_follows_models);
  EXPECT_EQ(c.vision_root, in_layout("vision"));
  EXPECT_EQ(c.runtime_root, in_layout("runtime"));
  EXPECT_EQ(c.cache_root, in_layout("cache"));
  EXPECT_EQ(c.log_root, in_layout("logs"));
  // If the helper ignored the markers, both sides of the equalities above could agree on the plain
  // path. This inequality rules that out.
  EXPECT_NE(c.model_preferred, in_data("models"));
  EXPECT_EQ(models::vision_store_root(), fs::path(in_layout("vision")));
}

TEST_F(StorageConfigTest, DerivedRoots) {
  const std::string models_root = in_data("models");
  const struct {
    const char* what;
    std::string file;
    // No value unsets the variable, while a string sets it, even a blank one. Three spaces give
    // the same result as unset: the root is /m.
    std::optional<std::string> store;  // MVD_MODEL_STORE
    std::string name;
    // In the override row, "  /s  " is trimmed and moves the model root to /s, while the separate
    // vision root stays /v. The file's " /v" in an earlier row keeps its leading space.
    std::string model_root, vision_root;
  } rows[] = {
      {"vision follows", R"({"schema":1,"model_preferred":"/m","vision_root":"/v"})", std::nullopt,
       "mmproj-model-f16.gguf", "/m", "/m"},
      {"own vision root", R"({"schema":1,"model_preferred":"/m","vision_follows_models":false,"vision_root":" /v"})",
       std::nullopt, "MMPROJ.gguf", "/m", " /v"},
      {"blank vision root", R"({"schema":1,"model_preferred":"/m","vision_follows_models":false,"vision_root":" "})",
       std::nullopt, "mmproj.gguf", "/m", "/m"},
      {"store override, trimmed",
       R"({"schema":1,"model_preferred":"/m","vision_follows_models":false,"vision_root":"/v"})",
       std::string("  /s  "), "mmproj-x.gguf", "/s", "/v"},
      {"blank store override", R"({"schema":1,"model_preferred":"/m"})", std::string("   "), "a.gguf", "/m", "/m"},
      {"no file", "", std::nullopt, "a.gguf", models_root, models_root},
  };
  for (const auto& row : rows) {
    // An empty text means no file at all, so the one written by the previous row has to be
    // removed.
    if (row.file.empty()) fs::remove(data / "storage-locations.json");
    else data.write("storage-locations.json", row.file);
    // The previous row's value would otherwise still be set, so rows without an override clear it
    // explicitly.
    if (row.store) env.set("MVD_MODEL_STORE", *row.store);
    else env.unset("MVD_MODEL_STORE");
    EXPECT_EQ(models::model_store_root(), fs::path(row.model_root)) << row.what;
    EXPECT_EQ(models::vision_store_root(), fs::path(row.vision_root)) << row.what;
    // The last path component decides. A name starting with mmproj, in either case, goes to the
    // vision root; in the a.gguf rows both roots are equal, so the choice makes no difference.
    EXPECT_EQ(models::store_root_for_file("/any/" + row.name), fs::path(row.vision_root)) << row.what;
    // The prefix counts, not the word: mmproj later in the name leaves the file in the model root.
    EXPECT_EQ(models::store_root_for_file("/any/model-mmproj.gguf"), fs::path(row.model_root)) << row.what;
    EXPECT_EQ(models::store_root_for_file(std::string("mmproj\xff.gguf")), fs::path(row.model_root))
        << row.what << ": a name that is not UTF-8";
    // The override changes the derived root without altering the loaded configuration.
    if (row.store) EXPECT_EQ(models::load_storage_config().model_preferred, "/m") << "the file still reports its root";
  }
  data.write("storage-locations.json", R"({"schema":1,"model_preferred":"/m","cache_root":"/c"})");
  EXPECT_EQ(models::storage_cache_root(), fs::path("/c"));
  data.write("storage-locations.json", R"({"schema":1,"model_preferred":"/m"})");
  EXPECT_EQ(models::storage_cache_root(), fs::path(in_data("cache")));
}

TEST_F(StorageConfigTest, PartialFileOfADownload) {
  const fs::path cache = data / "cache";
  const fs::path target = data / "models" / "org" / "repo" / "model.gguf";
  // Escaping turns a relative path into one flat file name and keeps different paths apart: "a/b"
  // gives a%2Fb, while a literal "a%2Fb" gives a%252Fb because the percent sign is escaped too.
  const struct {
    const char* what;
    std::string relative;
    // Without a cache root the partial file lies beside the target, with .part appended to the
    // full target name.
    std::optional<fs::path> cache_root;
    fs::path expected;
  } rows[] = {
      {"nested", "org/repo/model.gguf", cache, cache / "org%2Frepo%2Fmodel.gguf.part"},
      {"a backslash is a name's own byte", "org/repo\\model.gguf", cache, cache / "org%2Frepo%5Cmodel.gguf.part"},
      {"two segments", "a/b", cache, cache / "a%2Fb.part"},
      {"underscores stay", "x__y/z/w.gguf", cache, cache / "x__y%2Fz%2Fw.gguf.part"},
      {"and never meet a separator", "x/y__z/w.gguf", cache, cache / "x%2Fy__z%2Fw.gguf.part"},
      {"a percent sign", "a%2Fb", cache, cache / "a%252Fb.part"},
      {"a leading dot", ".a", cache, cache / "%2Ea.part"},
      {"empty", "", cache, cache / "download.part"},
      {"no cache root", "a/b", std::nullopt, fs::path(target.string() + ".part")},
  };
  for (const auto& row : rows)
    EXPECT_EQ(models::download_part_path(target, row.relative, row.cache_root), row.expected) << row.what;

  // A name that would leave no room for "<name>.part.source" and the
  // temporary of its atomic write in 255 bytes keeps its start, never cut
  // inside an escape, and the path's digest.
  const std::string start = std::string(96, 'a') + "/" + std::string(70, 'b');
  const std::string one = models::download_cache_part_name(start + "/" + std::string(40, 'd') + ".gguf");
  // Differs from the first name only in the part that is cut off, so the digest must cover the
  // full path to keep two downloads from sharing a partial file.
  const std::string two = models::download_cache_part_name(start + "/" + std::string(40, 'e') + ".gguf");
  EXPECT_EQ(one.substr(0, 170), std::string(96, 'a') + "%2F" + std::string(70, 'b') + "~") << one;
  // 170 bytes of start and "~", 32 of digest and 5 for ".part" make 207. Adding ".source" gives
  // 214, which leaves 41 of the 255 bytes for the temporary's suffix.
  EXPECT_EQ(one.size(), 170u + 32u + 5u);
  EXPECT_TRUE(one.ends_with(".part"));
  EXPECT_NE(one, two);
  // Escaped, this is 96 + 3 + 96 = 195 bytes before ".part" and stays whole, whereas the names
  // above would have been 217.
  const std::string fits = std::string(96, 'a') + "/" + std::string(96, 'b');
  EXPECT_EQ(models::download_cache_part_name(fits), std::string(96, 'a') + "%2F" + std::string(96, 'b') + ".part")
      << "a name that fits is left as it is";

  // This has to follow the table: its "nested" row passes the same arguments and expects the cache
  // path, which holds only while no partial file lies beside the target.
  fs::create_directories(target.parent_path());
  test::write_file(target.string() + ".part", "partial");
  EXPECT_EQ(models::download_part_path(target, "org/repo/model.gguf", cache), fs::path(target.string() + ".part"))
      << "a legacy partial file beside its target keeps being used";
}

}  // namespace
}  // namespace mvd
