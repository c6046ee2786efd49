// The store as one library on real trees: the listing over several roots,
// the import of a file lying in a root with each refusal of the table, the
// busy sources, two imports at once, and the re-indexing of a moved file.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "models/sources/download_state.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/store_listing.hpp"
#include "store_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using models::model_store_import;

class StoreListingTest : public test::StoreFixture {
 protected:
  // Keeps order and duplicates, so a comparison of the result also checks the order of the roots
  // and that no entry is listed twice.
  std::vector<std::string> paths(const std::vector<models::StoredModelView>& views) {
    std::vector<std::string> out;
    for (const auto& v : views) out.push_back(v.path);
    return out;
  }
};

// The repository is compared without regard to letter case, the file name exactly. An empty
// repository or "local", in either case, matches nothing, not even itself, since it does not say
// where a file came from.
TEST(SameRepositoryFile, Rows) {
  const struct {
    const char *ra, *fa, *rb, *fb;
    bool same;
  } rows[] = {
      {"Org/Repo", "m.gguf", "org/repo", "m.gguf", true},
      {"org/repo", "M.GGUF", "org/repo", "m.gguf", false},  // two files to the file system
      {"org/repo", "sub/m.gguf", "ORG/repo", "sub/m.gguf", true},
      {"org/repo", "m.gguf", "org/other", "m.gguf", false},
      {"org/repo", "m.gguf", "org/repo", "n.gguf", false},
      {"local", "m.gguf", "local", "m.gguf", false},
      {"LOCAL", "m.gguf", "LOCAL", "m.gguf", false},
      {"", "m.gguf", "", "m.gguf", false},
      {"org/repo", "m.gguf", "", "m.gguf", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(models::same_repository_file(r.ra, r.fa, r.rb, r.fb), r.same) << r.ra << " " << r.fa << " " << r.rb;
}

TEST_F(StoreListingTest, ListingOverTheRoots) {
  put(fs::path(root_a()) / "org" / "x.gguf", test::gguf_bytes());
  put(fs::path(root_b()) / "y.gguf", test::gguf_bytes());
  // The second entry has no file on disk: the store's own list must still give it, and the page's
  // listing must drop it.
  index(root_a(), entry("a:x", "org/x.gguf") + "," + entry("a:gone", "gone.gguf"));
  // B has a file of its own, and entries that leave it through "..": to A's
  // file, to a file outside every root, and past the filesystem's root. The
  // store's own list keeps them (the deletion refuses them by name); the
  // page's listing never offers them.
  put(dir / "outside.gguf", test::gguf_bytes());
  index(root_b(), entry("b:y", "y.gguf") + "," + entry("b:x", "../A/org/x.gguf") + "," +
                      entry("b:out", "../outside.gguf") + "," + entry("b:far", "sub/../../../../../../etc/hostname"));
  // This root is not one of the model roots, and its entry comes after theirs in the full list.
  index(vision(), entry("v:x", "x.gguf"));
  const auto all = models::list_stored_models();
  // Paths are the root and the entry's relative path joined as text, so the ".." parts stay
  // visible and are not resolved.
  EXPECT_EQ(paths(all), (std::vector<std::string>{root_a() + "/org/x.gguf", root_a() + "/gone.gguf",
                                                  root_b() + "/y.gguf", root_b() + "/../A/org/x.gguf",
                                                  root_b() + "/../outside.gguf",
                                                  root_b() + "/sub/../../../../../../etc/hostname", vision() + "/x.gguf"}));
  EXPECT_EQ(paths(models::model_store_list()), (std::vector<std::string>{root_a() + "/org/x.gguf", root_b() + "/y.gguf"}))
      << "entries without a file, and entries out of their root, are not shown";
  // A second index of the same file in another root, and the vision root
  // being a model root, list each entry once, the first root's.
  index(root_b(), entry("b:y", "y.gguf") + "," + entry("b:y2", "y.gguf"));
  // The preferred root A is not repeated in model_roots, yet its entries still come first. The
  // former vision folder is no longer named, so v:x leaves the list.
  test::write_file(dir / "data" / "storage-locations.json",
                   R"({"schema":1,"model_preferred":")" + root_a() + R"(","model_roots":[")" + root_b() + R"("]})");
  const auto once = models::list_stored_models();
  // Three remain: a:x, a:gone and b:y. b:y2 names the same file as b:y, and the earlier entry
  // wins.
  ASSERT_EQ(once.size(), 3u);
  EXPECT_EQ(once[0].id, "a:x");
  EXPECT_EQ(once[2].id, "b:y");
  EXPECT_EQ(once[2].path, root_b() + "/y.gguf");
}

TEST_F(StoreListingTest, ImportRefusals) {
  const fs::path a = root_a();
  // The file has a valid header, so its place is the sole ground for refusing it.
  put(dir / "outside" / "x.gguf", test::gguf_bytes());
  fs::create_directories(a);
  // Through this link the text of the path lies under A while the file itself does not, so a check
  // on the text alone would accept it.
  fs::create_directory_symlink(dir / "outside", a / "linked");
  put(a / "model.bin", test::gguf_bytes());
  // One byte short of the 24-byte header, which has its own answer; the header faults below share
  // another.
  put(a / "short.gguf", test::gguf_bytes().substr(0, 23));
  put(a / "v1.gguf", test::gguf_bytes(1));
  put(a / "v4.gguf", test::gguf_bytes(4));
  put(a / "none.gguf", test::gguf_bytes(3, 0));
  // A count that would wrap: 2^63 x 24 is a multiple of 2^64, so in 64 bits the product is 0 and
  // the needed size only 24, which this 48-byte file would meet.
  put(a / "huge.gguf", test::gguf_bytes(3, std::uint64_t(1) << 63));
  // The other wrap: (2^64 - 1) x 24 + 24 comes to 0 in 64 bits, so an unchecked sum would ask for
  // no bytes at all.
  put(a / "max.gguf", test::gguf_bytes(3, ~std::uint64_t(0)));
  put(a / "table.gguf", test::gguf_bytes(3, 2, 47));  // one byte short of 2 x 24 + 24
  put(a / "magic.gguf", "GGUG" + test::gguf_bytes().substr(4));
  // The name ends in .gguf but it is a folder; it gets the same answer as an absent file.
  fs::create_directories(a / "folder.gguf");
  const std::string header = "Ce fichier n’a pas un en-tête GGUF reconnu ou semble incomplet.";
  const std::string outside(models::kImportOutside);
  const struct {
    std::string path;
    std::string answer;
  } rows[] = {
      {(dir / "outside" / "x.gguf").string(), outside},
      {(a / "linked" / "x.gguf").string(), outside},
      {(a / "absent.gguf").string(), outside},
      {(a / "folder.gguf").string(), outside},
      {(a / ".." / "outside" / "x.gguf").string(), outside},
      {(a / "model.bin").string(), "Choisissez un fichier GGUF."},
      {(a / "short.gguf").string(), "Fichier GGUF incomplet."},
      {(a / "v1.gguf").string(), header},
      {(a / "v4.gguf").string(), header},
      {(a / "none.gguf").string(), header},
      {(a / "huge.gguf").string(), header},
      {(a / "max.gguf").string(), header},
      {(a / "table.gguf").string(), header},
      {(a / "magic.gguf").string(), header},
  };
  for (const auto& row : rows) {
    const auto got = model_store_import(row.path);
    ASSERT_FALSE(got.ok()) << row.path;
    EXPECT_EQ(got.message(), row.answer) << row.path;
  }
  EXPECT_FALSE(fs::exists(a / "index.json")) << "no refusal writes the index";

  // A good file in a good place, so the refusals that follow come from the state of the index
  // alone.
  put(a / "bad" / "m.gguf", test::gguf_bytes());
  fs::create_directories(a / "index.json");
  EXPECT_EQ(model_store_import((a / "bad" / "m.gguf").string()).message(),
            std::string(models::kStoreIndexUnreadable) + " L’index de la bibliothèque de modèles n’a pas pu être lu : un "
            "dossier occupe sa place, " + (a / "index.json").string() + ". Il est laissé tel quel ; rien n’y a été écrit.");
  // The folder has to go first, or the damaged file below could not be written under the same
  // name.
  fs::remove(a / "index.json");
  test::write_file(a / "index.json", "{\"models\":[{]}");
  EXPECT_EQ(model_store_import((a / "bad" / "m.gguf").string()).message(),
            "L’index de la bibliothèque de modèles est endommagé. Il est conservé tel quel à sa place : " +
                (a / "index.json").string() + ". Rien n’y a été écrit.");
  // The damaged text must survive byte for byte, so that nothing in it is lost to a fresh index.
  EXPECT_EQ(test::read_file(a / "index.json"), "{\"models\":[{]}");
}

TEST_F(StoreListingTest, ImportRegistersTheFileWhereItLies) {
  const fs::path a = root_a();
  // Version 2 and a suffix in capitals are both accepted.
  put(a / "org" / "MODEL.GGUF", test::gguf_bytes(2, 2, 48));  // exactly 2 x 24 + 24 bytes
  // The doubled slash and the "." part must vanish from the answer and the index, or one file
  // could be registered under several spellings.
  const auto got = model_store_import(root_a() + "//org/./MODEL.GGUF");
  ASSERT_TRUE(got.ok()) << got.message();
  // The id is "local:" and the path relative to the root; bytes is the file's size, 24 + 48 = 72,
  // and no digest is given.
  EXPECT_EQ(codec::to_compact(*got),
            R"({"id":"local:org/MODEL.GGUF","repository":"local","file":"MODEL.GGUF","bytes":72,"path":")" +
                root_a() + R"(/org/MODEL.GGUF","sha256":null})");
  const auto stored = models::load_store_index(a);
  ASSERT_EQ(stored.models.size(), 1u);
  EXPECT_EQ(stored.models[0].relative_path, "org/MODEL.GGUF");
  EXPECT_TRUE(fs::exists(a / "org" / "MODEL.GGUF")) << "the file stays where it is";

  // Already indexed, written with "\": the entry is the answer, nothing written.
  put(a / "sub" / "x.gguf", test::gguf_bytes());
  // Four backslashes here are two in the JSON text and one in the value, which reads as
  // sub/x.gguf. This call also replaces the index left by the first import.
  index(root_a(), entry("hub:x", "sub\\\\x.gguf"));
  const std::string before = test::read_file(a / "index.json");
  const auto again = model_store_import(root_a() + "/sub/x.gguf");
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->id, "hub:x");
  // Equal bytes show that nothing was saved: a rewrite would have turned the backslash into a
  // slash.
  EXPECT_EQ(test::read_file(a / "index.json"), before);
  // Another letter case names another file here.
  put(a / "sub" / "X.gguf", test::gguf_bytes());
  ASSERT_TRUE(model_store_import(root_a() + "/sub/X.gguf").ok());
  EXPECT_EQ(models::load_store_index(a).models.size(), 2u);
}

// The file lies under both roots, and the import must choose the inner one: its id is
// local:x.gguf, not local:inner/x.gguf, and A gets no index.
TEST_F(StoreListingTest, NestedRootAndConcurrentImports) {
  const std::string inner = root_a() + "/inner";
  configure({root_a(), inner});
  put(fs::path(inner) / "x.gguf", test::gguf_bytes());
  std::vector<std::thread> threads;
  // Four imports of one file may overlap. Each must succeed, whether it adds the entry or finds
  // it, and a single entry must remain.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { EXPECT_TRUE(model_store_import(inner + "/x.gguf").ok()); });
  for (auto& t : threads) t.join();
  const auto stored = models::load_store_index(inner);
  ASSERT_EQ(stored.models.size(), 1u);
  EXPECT_EQ(stored.models[0].id, "local:x.gguf");
  EXPECT_FALSE(fs::exists(fs::path(root_a()) / "index.json"));
}

TEST_F(StoreListingTest, BusyDownloadOrMoveRefuses) {
  put(fs::path(root_a()) / "x.gguf", test::gguf_bytes());
  // The import learns of a running download through this hook; the fixture's TearDown takes it out
  // again.
  models::install_store_neighbours({models::model_download_idle, {}});
  models::download_running().store(true);
  EXPECT_EQ(model_store_import(root_a() + "/x.gguf").message(), models::kImportBusy);
  // Cleared before the move begins, so the next refusal can come only from the move.
  models::download_running().store(false);
  {
    // The move counts as running while this object lives; the end of the block ends it, and the
    // last import can succeed.
    models::StorageMoveScope move;
    EXPECT_EQ(model_store_import(root_a() + "/x.gguf").message(), models::kImportBusy);
  }
  EXPECT_FALSE(fs::exists(fs::path(root_a()) / "index.json"));
  EXPECT_TRUE(model_store_import(root_a() + "/x.gguf").ok());
}

TEST_F(StoreListingTest, ReindexAfterARelocation) {
  // Two entries name the same file and both must follow it; the third names another and must stay.
  index(root_a(), entry("one", "old/x.gguf") + "," + entry("two", "old/x.gguf") + "," + entry("three", "y.gguf"));
  // The same relative path under another root is another file, so this index must keep its bytes.
  index(vision(), entry("v", "old/x.gguf"));
  const std::string vision_before = test::read_file(fs::path(vision()) / "index.json");
  // Neither path exists on disk: the change works from the index and the two paths, without
  // looking for the file.
  models::reindex_relocated_model(root_a() + "/old/x.gguf", root_a() + "/new/x.gguf");
  const auto stored = models::load_store_index(root_a());
  ASSERT_EQ(stored.models.size(), 3u);
  EXPECT_EQ(stored.models[0].relative_path, "new/x.gguf");
  EXPECT_EQ(stored.models[1].relative_path, "new/x.gguf");
  EXPECT_EQ(stored.models[2].relative_path, "y.gguf");
  // The id stays as it was although the path changed, so whatever refers to the model by id still
  // finds it.
  EXPECT_EQ(stored.models[0].id, "one");
  EXPECT_EQ(test::read_file(fs::path(vision()) / "index.json"), vision_before);
  // Moved out of every root: the entry keeps its place.
  models::reindex_relocated_model(root_a() + "/y.gguf", root_b() + "/y.gguf");
  EXPECT_EQ(models::load_store_index(root_a()).models[2].relative_path, "y.gguf");
}

}  // namespace
}  // namespace mvd
