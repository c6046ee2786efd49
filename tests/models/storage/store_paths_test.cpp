// The store's roots and its path guard on real trees with real links: the
// refusal table, a link swapped in between the check and the removal, the
// roots from the configuration and the former locations, and the model
// files the other state files name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "models/storage/store_paths.hpp"
#include "records/json/parse.hpp"
#include "store_fixture.hpp"
#include "support/without_openat2.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using models::check_store_path;

class StorePathsTest : public test::StoreFixture {};

TEST_F(StorePathsTest, GuardRefusals) {
  const fs::path R = dir / "R";
  const fs::path outside = dir / "outside";
  put(R / "org" / "x.gguf", "model");
  put(outside / "y.gguf", "outside");
  fs::create_directories(R / "org" / "sub");
  fs::create_directory_symlink(outside, R / "linked");
  fs::create_symlink(outside / "y.gguf", R / "org" / "l.gguf");
  fs::create_directory_symlink(R, dir / "Rlink");
  fs::create_directories(dir / "S" / "Models");
  put(dir / "S" / "models" / "x.gguf", "other case");
  const std::string r = R.string();
  const struct {
    std::string root;
    std::string path;
    std::string answer;  // "" for success
  } rows[] = {
      {r, r, "chemin invalide"},
      {r, r + "/", "chemin invalide"},
      {r, r + "/../x.gguf", "chemin invalide"},
      {r, r + "/org/../org/x.gguf", "chemin invalide"},
      {(dir / "S" / "Models").string(), (dir / "S" / "models" / "x.gguf").string(), "hors emplacement MVD"},
      {r, (outside / "y.gguf").string(), "hors emplacement MVD"},
      {r, "org/x.gguf", "hors emplacement MVD"},
      {r, r + "//org/./x.gguf", ""},
      {r + "/", r + "/org/x.gguf", ""},
      {(dir / "Rlink").string(), (dir / "Rlink" / "org" / "x.gguf").string(),
       "Dossier inaccessible, lien ou jonction."},
      {(dir / "Rlink").string() + "//", (dir / "Rlink" / "org" / "x.gguf").string(),
       "Dossier inaccessible, lien ou jonction."},
      {(dir / "missing").string(), (dir / "missing" / "x.gguf").string(), "Dossier inaccessible, lien ou jonction."},
      {"", "x.gguf", "Dossier inaccessible, lien ou jonction."},
      {r, r + "/linked/y.gguf", "lien ou jonction : suppression refusée"},
      {r, r + "/org/l.gguf", "lien ou jonction : suppression refusée"},
      {r, r + "/org/sub", "hors emplacement MVD ou fichier invalide"},
      {r, r + "/org/absent.gguf", "No such file or directory"},
      {r, r + "/nowhere/absent.gguf", "No such file or directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.root + " | " + row.path);
    const auto got = check_store_path(row.root, row.path);
    if (row.answer.empty()) {
      ASSERT_TRUE(got.ok()) << got.message();
      EXPECT_EQ(*got, fs::canonical(R / "org" / "x.gguf"));
      EXPECT_TRUE(models::open_store_file(row.root, row.path).ok());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.message(), row.answer);
      // The descriptor form refuses whatever the check refuses.
      const auto opened = models::open_store_file(row.root, row.path);
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.message(), row.answer);
    }
  }
  EXPECT_EQ(models::check_store_path_in_roots({outside, R}, R / "org" / "x.gguf"), fs::canonical(R / "org" / "x.gguf"));
  EXPECT_EQ(models::check_store_path_in_roots({outside, dir / "S"}, R / "org" / "x.gguf"), std::nullopt);
}

// A folder of the store replaced with a link to an outside folder after the
// guard has looked: before the descriptor walk the walk refuses it; after it
// the removal lands on the checked file in its moved folder, never outside.
TEST_F(StorePathsTest, LinkSwappedAfterTheCheckLeadsNothingOutside) {
  const fs::path R = dir / "R";
  const fs::path outside = dir / "outside";
  for (bool before_walk : {true, false}) {
    SCOPED_TRACE(before_walk ? "swapped before the walk" : "swapped before the removal");
    fs::remove_all(R);
    fs::remove_all(outside);
    put(R / "org" / "x.gguf", "model");
    put(outside / "x.gguf", "keep me");
    const auto swap = [&] {
      fs::rename(R / "org", R / "org-moved");
      fs::create_directory_symlink(outside, R / "org");
    };
    models::StoreFileSeams seams;
    (before_walk ? seams.after_check : seams.before_remove) = swap;
    models::set_store_file_seams(seams);
    auto file = models::open_store_file(R, R / "org" / "x.gguf");
    if (before_walk) {
      ASSERT_FALSE(file.ok());
      EXPECT_EQ(file.message(), "lien ou jonction : suppression refusée");
      EXPECT_TRUE(fs::exists(R / "org-moved" / "x.gguf"));
    } else {
      ASSERT_TRUE(file.ok()) << file.message();
      ASSERT_EQ(models::store_unlink_at(file->folder.get(), file->name.c_str(), 0), 0);
      EXPECT_FALSE(fs::exists(R / "org-moved" / "x.gguf"));
    }
    models::set_store_file_seams({});
    EXPECT_EQ(test::read_file(outside / "x.gguf"), "keep me");
  }
}

// Under a seccomp filter that answers EPERM for openat2, as older container
// profiles do for a system call they do not know, the guard still reaches a
// store file two folders down and still refuses a linked folder on the way.
TEST_F(StorePathsTest, TheGuardWalksWhereOpenat2IsRefused) {
  const fs::path R = dir / "R";
  put(R / "org" / "deep" / "x.gguf", "model");
  put(dir / "outside" / "y.gguf", "keep me");
  fs::create_directory_symlink(dir / "outside", R / "linked");
  const std::string text = test::run_without_openat2(EPERM, [&]() -> std::string {
    const auto file = models::open_store_file(R, R / "org" / "deep" / "x.gguf");
    if (!file.ok() || file->name != "x.gguf") return "refused: " + (file.ok() ? file->name : file.message());
    if (::faccessat(file->folder.get(), "x.gguf", F_OK, 0) != 0) return "another folder";
    if (models::open_store_file(R, R / "linked" / "y.gguf").ok()) return "a link followed";
    return "";
  });
  EXPECT_EQ(text, "");
}

TEST_F(StorePathsTest, RootsFromConfigurationAndFormerLocations) {
  const std::string a = root_a(), b = root_b();
  put(fs::path(a) / "Former" / "index.json", R"({"models":[]})");
  fs::create_directories(fs::path(a) / "Bare");
  put(dir / "elsewhere" / "index.json", R"({"models":[]})");
  fs::create_directories(b);
  const fs::path pairs = dir / "data" / "storage-migration-paths.json";
  test::write_file(pairs, R"([["/old/x",")" + a + R"(/Bare"],["/old/y",")" + (dir / "elsewhere").string() +
                              R"("],["/old/z",")" + a + R"(/Former"]])");
  EXPECT_EQ(models::model_store_roots(), (std::vector<fs::path>{a, b, a + "/Former"}));
  test::write_file(pairs, R"([["/old/z",")" + a + R"(/Former"], ["only one"]])");
  EXPECT_EQ(models::model_store_roots(), (std::vector<fs::path>{a, b})) << "a malformed list adds nothing";
  test::write_file(pairs, "not json");
  EXPECT_EQ(models::model_store_roots(), (std::vector<fs::path>{a, b}));

  env.set("MVD_MODEL_STORE", "  " + (dir / "Store").string() + "  ");
  EXPECT_EQ(models::model_store_roots(), (std::vector<fs::path>{dir / "Store"}));
  env.set("MVD_MODEL_STORE", "   ");
  EXPECT_EQ(models::model_store_roots(), (std::vector<fs::path>{a, b}));
  env.unset("MVD_MODEL_STORE");

  // One existing folder under three spellings is one root, the first text
  // kept; two spellings of a missing folder stay two.
  fs::create_directories(dir / "S" / "Models");
  fs::create_directory_symlink(dir / "S" / "Models", dir / "Mlink");
  const std::string m = (dir / "S" / "Models").string();
  configure({m, m + "/", (dir / "Mlink").string(), (dir / "T" / "Gone").string(), (dir / "T" / "gone").string()});
  EXPECT_EQ(models::model_store_roots(),
            (std::vector<fs::path>{m, dir / "T" / "Gone", dir / "T" / "gone"}));
}

TEST_F(StorePathsTest, ExternalModelFolders) {
  const fs::path home = dir / "home";
  env.unset("USERPROFILE").unset("HOME");
  EXPECT_TRUE(models::external_model_dirs().empty());
  env.set("HOME", home.string());
  fs::create_directories(home / ".lmstudio" / "models");
  EXPECT_EQ(models::external_model_dirs(), (std::vector<fs::path>{home / ".lmstudio" / "models"}));
  fs::create_directories(home / ".ollama" / "models");
  env.set("USERPROFILE", (dir / "nobody").string());
  EXPECT_TRUE(models::external_model_dirs().empty()) << "USERPROFILE wins over HOME";
}

TEST_F(StorePathsTest, ReferencedModelFiles) {
  test::write_file(dir / "data" / "model-placement.json",
                   R"({"x.gguf":{"model":"/m/Big.GGUF","n":1,"list":["a.gguf","gguf",".gguf",null]}})");
  fs::create_directories(dir / "data" / "model-benchmark.json");  // a folder where the file should be
  test::write_file(dir / "data" / "runtime-selection.json", R"({"model_path":"/sel/one.gguf")");  // not JSON
  test::write_file(dir / "cal.json", R"([{"model_path":"/cal/two.gguf"},{"model_path":"/cal/two.gguf"}])");
  env.set("MVD_MODEL_CALIBRATION", " " + (dir / "cal.json").string() + " ");
  EXPECT_EQ(models::referenced_model_files(),
            (std::vector<std::string>{"/cal/two.gguf", "/cal/two.gguf", "/m/Big.GGUF", "a.gguf", ".gguf"}));
}

TEST_F(StorePathsTest, PathTexts) {
  EXPECT_TRUE(models::same_path_text("/m/A.gguf", "/m/A.gguf"));
  EXPECT_FALSE(models::same_path_text("/m/A.gguf", "/m/a.gguf"));
  EXPECT_FALSE(models::same_path_text("/m/", "/m"));
  EXPECT_EQ(models::plain_path_text(fs::path("/m/\xff.gguf")), "/m/\xEF\xBF\xBD.gguf");
  EXPECT_TRUE(models::same_path("/m//a/./b/", "/m/a/b"));
  EXPECT_FALSE(models::same_path("/m/a", "/M/a"));
  EXPECT_FALSE(models::same_path("m/a", "/m/a"));
}

}  // namespace
}  // namespace mvd
