// Removing an interrupted download's partial file on real trees: the order
// of the refusals, the name test, the candidate roots and links.
#include <gtest/gtest.h>

#include <filesystem>

#include "models/sources/download_state.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/part_removal.hpp"
#include "store_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using models::storage_remove_part;

// The tests put partial files into real folders, call storage_remove_part, and check both its
// message and what is left on disk. Confirmation is asked for before the name is looked at, and
// the name is judged before a running download or move.
class PartRemovalTest : public test::StoreFixture {};

TEST_F(PartRemovalTest, RefusalsInOrder) {
  const fs::path a = root_a();
  put(a / "x.part", "p");
  put(a / "X.PART", "p");
  put(a / ".part", "p");
  put(a / "x.partial", "p");
  put(dir / "outside" / "t.part", "target");
  // The link has a valid name and lies in root A, so only its being a link can refuse it; its
  // target is read again at the end.
  fs::create_symlink(dir / "outside" / "t.part", a / "l.part");
  fs::create_directories(a / "dir.part");
  // x.partial appears twice to show the order: unconfirmed it gets the confirmation answer,
  // confirmed it gets the name's. The last two rows show that the suffix matches in capitals and
  // may be the whole name.
  const struct {
    std::string path;
    bool confirm;
    std::string answer;  // "" for success
  } rows[] = {
      {"", false, "confirmation"},
      {(a / "x.partial").string(), false, "confirmation"},
      {(a / "x.partial").string(), true, "pas un téléchargement incomplet"},
      {root_a() + "/..", true, "pas un téléchargement incomplet"},
      {root_a() + "/", true, "pas un téléchargement incomplet"},
      {root_a() + "/part", true, "pas un téléchargement incomplet"},
      {root_a() + "/\xff.part", true, "pas un téléchargement incomplet"},
      {(a / "l.part").string(), true, "hors emplacement MVD, lien ou fichier invalide"},
      {(a / "dir.part").string(), true, "hors emplacement MVD, lien ou fichier invalide"},
      {(a / "absent.part").string(), true, "hors emplacement MVD, lien ou fichier invalide"},
      {(dir / "outside" / "t.part").string(), true, "hors emplacement MVD, lien ou fichier invalide"},
      {(a / "X.PART").string(), true, ""},
      {(a / ".part").string(), true, ""},
  };
  for (const auto& row : rows) {
    const auto got = storage_remove_part(row.path, row.confirm);
    if (row.answer.empty()) {
      EXPECT_TRUE(got.ok()) << row.path << ": " << got.message();
      EXPECT_FALSE(fs::exists(row.path)) << row.path;
    } else {
      EXPECT_EQ(got.ok() ? "" : got.message(), row.answer) << row.path;
    }
  }
  EXPECT_EQ(test::read_file(dir / "outside" / "t.part"), "target");
  EXPECT_TRUE(fs::is_symlink(a / "l.part"));
  // Removing X.PART must not take x.part with it: the suffix ignores case, but the file removed is
  // exactly the one named. This needs a file system that tells the two names apart.
  EXPECT_TRUE(fs::exists(a / "x.part"));
  EXPECT_TRUE(fs::exists(a / "x.partial"));
}

TEST_F(PartRemovalTest, BusyBeforeTheRoots) {
  put(fs::path(root_a()) / "x.part", "p");
  // Installs the idle check that lets the download flag set below reach the removal.
  models::install_store_neighbours({models::model_download_idle, {}});
  models::download_running().store(true);
  EXPECT_EQ(storage_remove_part(root_a() + "/x.part", true).message(), "téléchargement ou déplacement en cours");
  EXPECT_EQ(storage_remove_part(root_a() + "/x.gguf", true).message(), "pas un téléchargement incomplet")
      << "the name comes first";
  // Cleared before the next block so that the refusal there is due to the move scope alone, and so
  // that the flag does not outlast this test.
  models::download_running().store(false);
  {
    models::StorageMoveScope move;
    EXPECT_EQ(storage_remove_part(root_a() + "/x.part", true).message(), "téléchargement ou déplacement en cours");
  }
  EXPECT_TRUE(fs::exists(fs::path(root_a()) / "x.part"));
}

TEST_F(PartRemovalTest, TheCacheAConfiguredRootAndAFormerRoot) {
  const fs::path former = fs::path(root_a()) / "Former";
  put(former / "index.json", R"({"models":[]})");
  // The former folder is the second member of its pair, the place moved to.
  test::write_file(dir / "data" / "storage-migration-paths.json",
                   R"([["/old",")" + former.string() + R"("]])");
  const std::vector<fs::path> parts{put(fs::path(cache()) / "org__m.gguf.part", "c"),
                                    put(fs::path(root_b()) / "org" / "m.gguf.part", "b"),
                                    put(former / "m.gguf.part", "f"), put(fs::path(vision()) / "v.part", "v")};
  for (const auto& p : parts) {
    // What a download keeps beside its partial goes with it.
    const fs::path source = put(p.string() + ".source", "{}");
    // Both companions append to the full partial name: m.gguf.part gives m.gguf.part.source and
    // m.gguf.part.ok.
    const fs::path marker = put(p.string() + ".ok", "1");
    EXPECT_TRUE(storage_remove_part(p.string(), true).ok()) << p;
    EXPECT_FALSE(fs::exists(p)) << p;
    EXPECT_FALSE(fs::exists(source)) << source;
    EXPECT_FALSE(fs::exists(marker)) << marker;
  }
  EXPECT_TRUE(fs::exists(former / "index.json"));
}

}  // namespace
}  // namespace mvd
