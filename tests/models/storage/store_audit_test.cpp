// The audit of the model files on real trees: every kind of row with its
// note and count, files reached twice, links, the depth limit, names that
// are not UTF-8, and the same answer through the dispatcher.
#include "models/storage/store_audit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "store_fixture.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using models::audit_model_store;
using models::StorageAudit;

// Fixture for the audit, with short names for the two model roots. In these trees A acts as the
// current store and B as an old location.
class StoreAuditTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The audit also looks for other applications' models under the home folder. Pointing HOME
    // into the scratch tree keeps the real user's files out of the expected rows.
    env.set("HOME", home().string()).unset("USERPROFILE");
  }
  fs::path home() const { return dir / "home"; }
  fs::path a() const { return root_a(); }
  fs::path b() const { return root_b(); }
  // path -> "kind|note|name|bytes", every path once.
  static std::map<std::string, std::string> rows_by_path(const StorageAudit& audit) {
    // Flattens each row to one string so a whole audit compares as a map, independent of row
    // order. The failed emplace exposes a path reported twice, which the map alone would hide.
    std::map<std::string, std::string> out;
    for (const auto& r : audit.rows) {
      const std::string line = r.kind + "|" + r.note + "|" + r.name + "|" + std::to_string(r.bytes);
      EXPECT_TRUE(out.emplace(r.path, line).second) << "twice: " << r.path;
    }
    return out;
  }
};

TEST_F(StoreAuditTest, EveryKindWithItsNoteAndCount) {
  const std::string ten(10, 'x');
  put(a() / "a.gguf", ten);
  put(a() / "org" / "DUP.GGUF", ten);
  // The doubled backslashes reach the index as org\DUP.GGUF after C++ and JSON unescaping, and the
  // row must still match org/DUP.GGUF on disk. The gone entry has no file behind it.
  index(root_a(), entry("a", "a.gguf", "org/repo", 10) + "," + entry("gone", "gone.gguf") + "," +
                      entry("dup", "org\\\\DUP.GGUF", "org/repo", 10) + "," + entry("escape", "../escape.gguf"));
  // This file exists where ../escape.gguf leads, so the missing row proves that the entry is
  // refused for leaving its root, not for lacking a file.
  put(dir / "escape.gguf", "outside the root");
  // Matches the indexed DUP.GGUF by name without case and by its 10 bytes, which makes it a
  // duplicate instead of an old location.
  put(b() / "dup.gguf", ten);      // same name and size as an indexed file
  put(b() / "a.gguf", ten + "y");  // same name, another size
  put(a() / "zero.gguf", "");      // empty files are never twins
  put(b() / "zero.gguf", "");
  put(a() / "t1" / "t.gguf", "tt");  // twins in the store root
  put(a() / "t2" / "t.gguf", "tt");
  put(b() / "p1" / "o.gguf", "oo");  // twins in an old root only
  put(b() / "p2" / "o.gguf", "oo");
  put(a() / "used.gguf", "u");
  put(a() / "lonely.gguf", "l");
  // Being indexed in the old root does not make a file valid: it is still reported as an old
  // location.
  put(b() / "kept.gguf", "k");
  index(root_b(), entry("kept", "kept.gguf", "org/repo", 1));
  put(fs::path(vision()) / "mmproj.gguf", "proj");
  index(vision(), entry("proj", "mmproj.gguf", "org/repo", 4));
  put(home() / ".ollama" / "models" / "blobs" / "x.gguf", "ext");
  // A partial download of the other application is reported as external, and it is kept out of the
  // counters checked below.
  put(home() / ".ollama" / "models" / "blobs" / "x.gguf.part", "extpart");
  put(fs::path(cache()) / "org__m.gguf.part", "12345");
  put(a() / "b.part", "1234567");
  put(a() / "notes.txt", "not a model");
  // A name that is not UTF-8 gives neither a row nor a warning; both exact comparisons below would
  // show it.
  put(a() / "\xff.gguf", "not UTF-8");
  put(dir / "outside" / "hidden.gguf", "behind a link");
  // One folder link and one file link: each must give a warning, and hidden.gguf must not appear
  // through either.
  fs::create_symlink(dir / "outside", a() / "link");
  fs::create_symlink(dir / "outside" / "hidden.gguf", a() / "file-link.gguf");
  // The placement file refers to used.gguf, which has no index entry. That reference alone turns
  // it from an orphan into a reused file; lonely.gguf is the same case without it.
  test::write_file(dir / "data" / "model-placement.json", R"({"m":")" + root_a() + R"(/used.gguf"})");

  const StorageAudit audit = audit_model_store();
  const std::string A = root_a(), B = root_b();
  // The missing row shows 48 bytes, which can come only from its index entry since no file exists.
  // Twins are duplicates in the store root but remain old locations when both lie in the old root.
  const std::map<std::string, std::string> expected{
      {A + "/a.gguf", "valid|valide|a.gguf|10"},
      {A + "/org/DUP.GGUF", "valid|valide|DUP.GGUF|10"},
      {A + "/gone.gguf", "missing|indexé, fichier absent|gone.gguf|48"},
      {B + "/dup.gguf", "duplicate|doublon possible : même nom et taille, contenu non comparé|dup.gguf|10"},
      {B + "/a.gguf", "old_location|ancien emplacement MVD|a.gguf|11"},
      {A + "/zero.gguf", "orphan|présent, non indexé|zero.gguf|0"},
      {B + "/zero.gguf", "old_location|ancien emplacement MVD|zero.gguf|0"},
      {A + "/t1/t.gguf", "duplicate|doublon possible : même nom et taille, contenu non comparé|t.gguf|2"},
      {A + "/t2/t.gguf", "duplicate|doublon possible : même nom et taille, contenu non comparé|t.gguf|2"},
      {B + "/p1/o.gguf", "old_location|ancien emplacement MVD|o.gguf|2"},
      {B + "/p2/o.gguf", "old_location|ancien emplacement MVD|o.gguf|2"},
      {A + "/used.gguf", "reused|réutilisé, référencé hors index|used.gguf|1"},
      {A + "/lonely.gguf", "orphan|présent, non indexé|lonely.gguf|1"},
      {B + "/kept.gguf", "old_location|ancien emplacement MVD|kept.gguf|1"},
      {vision() + "/mmproj.gguf", "valid|valide|mmproj.gguf|4"},
      {(home() / ".ollama/models/blobs/x.gguf").string(), "external|externe, non géré|x.gguf|3"},
      {(home() / ".ollama/models/blobs/x.gguf.part").string(),
       "external|téléchargement externe, non géré|x.gguf.part|7"},
      {cache() + "/org__m.gguf.part", "part|téléchargement incomplet|org__m.gguf.part|5"},
      {A + "/b.part", "part|téléchargement incomplet|b.part|7"},
  };
  EXPECT_EQ(rows_by_path(audit), expected);
  EXPECT_EQ(audit.valid, 3u);
  EXPECT_EQ(audit.missing, 1u);
  EXPECT_EQ(audit.orphans, 2u);
  EXPECT_EQ(audit.reused, 1u);
  // The larger a.gguf, zero.gguf, both o.gguf twins and kept.gguf, all under B.
  EXPECT_EQ(audit.old_locations, 5u);
  EXPECT_EQ(audit.duplicates, 3u);
  EXPECT_EQ(audit.parts, 2u);
  // Two rows have the kind external, but the partial download is not counted, so the counters add
  // up to 18 for 19 rows.
  EXPECT_EQ(audit.external, 1u);
  // 5 bytes in the cache plus 7 for b.part. The other application's 7-byte partial is not offered
  // for recovery; with it the sum would be 19.
  EXPECT_EQ(audit.recoverable_bytes, 12u);
  EXPECT_EQ(audit.warnings, (std::vector<std::string>{"Lien ou jonction ignoré : " + A + "/file-link.gguf",
                                                      "Lien ou jonction ignoré : " + A + "/link"}));
  // Rows come in their classes' order: indexed (in index order; the entry
  // that leaves its root gives no row), unindexed, external, partial.
  ASSERT_EQ(audit.rows.size(), expected.size());
  // The first five rows are a, gone, dup, kept and the projector: the indexes of A, B and the
  // vision root in turn, with the escaping entry skipped.
  std::vector<std::string> first;
  for (std::size_t i = 0; i < 5; ++i) first.push_back(audit.rows[i].kind);
  EXPECT_EQ(first, (std::vector<std::string>{"valid", "missing", "valid", "old_location", "valid"}));
  std::vector<std::string> last;
  // The subtraction cannot wrap below zero, because the size was asserted against the expected map
  // just before.
  for (std::size_t i = audit.rows.size() - 4; i < audit.rows.size(); ++i) last.push_back(audit.rows[i].note);
  // The other application's files after ours; its partial download among
  // the partial downloads, in scan order.
  EXPECT_EQ(last, (std::vector<std::string>{"externe, non géré", "téléchargement incomplet", "téléchargement incomplet",
                                            "téléchargement externe, non géré"}));
}

TEST_F(StoreAuditTest, AFileReachedThroughTwoSpellingsIsOneRowOfTheFirstScan) {
  // The cache spelled as the store root with a trailing "/": every file and
  // warning is met twice, first by the store root's scan.
  test::write_file(dir / "data" / "storage-locations.json", R"({"schema":1,"model_preferred":")" + root_a() +
                                                                R"(","model_roots":[")" + root_a() +
                                                                R"("],"cache_root":")" + root_a() + R"(/"})");
  put(a() / "a.gguf", "aaaa");
  put(a() / "lonely.gguf", "l");
  put(a() / "c.gguf.part", "ppp");
  index(root_a(), entry("a", "a.gguf", "org/repo", 4));
  // The link needs an existing target but no files in it, as its warning is all that is checked.
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", a() / "link");
  const StorageAudit audit = audit_model_store();
  const std::string A = root_a();
  EXPECT_EQ(rows_by_path(audit), (std::map<std::string, std::string>{
                                     {A + "/a.gguf", "valid|valide|a.gguf|4"},
                                     {A + "/lonely.gguf", "orphan|présent, non indexé|lonely.gguf|1"},
                                     {A + "/c.gguf.part", "part|téléchargement incomplet|c.gguf.part|3"},
                                 }));
  // The second scan reaches the same files through the cache root; treating them as new would turn
  // them into old locations.
  EXPECT_EQ(audit.old_locations, 0u);
  // The 3 bytes of the partial file are added once, not 6 for the two visits.
  EXPECT_EQ(audit.recoverable_bytes, 3u);
  // Warnings are made unique like the rows: the link is met twice and named once, in the first
  // scan's spelling.
  EXPECT_EQ(audit.warnings, std::vector<std::string>{"Lien ou jonction ignoré : " + A + "/link"});
}

// A store named through a link is read at its real place: its files are
// reported (and their size counted), matched with its index.
TEST_F(StoreAuditTest, AStoreNamedThroughALinkIsReadWhereItIs) {
  put(a() / "a.gguf", "aaaa");
  put(a() / "copy.gguf", "cc");
  index(root_a(), entry("a", "a.gguf", "org/repo", 4));
  fs::create_directory_symlink(a(), dir / "L");
  // The store is configured solely as L, while the files and the index were written through the
  // real folder.
  configure({(dir / "L").string()});
  const StorageAudit audit = audit_model_store();
  // Rows carry the resolved path, so the expected keys are built from the canonical folder and not
  // from L.
  const std::string A = fs::canonical(a()).string();
  EXPECT_EQ(rows_by_path(audit), (std::map<std::string, std::string>{
                                     {A + "/a.gguf", "valid|valide|a.gguf|4"},
                                     {A + "/copy.gguf", "orphan|présent, non indexé|copy.gguf|2"},
                                 }));
  // A link as the configured root is accepted without a warning, unlike links met during the scan.
  // The message calls front() safely, since gtest evaluates it only when the check fails.
  EXPECT_TRUE(audit.warnings.empty()) << audit.warnings.front();
}

TEST_F(StoreAuditTest, FoldersDeeperThanTheLimitAreAWarning) {
  fs::path deep = a();
  // Builds folders 1 to 33 levels deep, with one file in the 32nd and one in the 33rd.
  for (int level = 1; level <= 33; ++level) {
    deep /= "d";
    if (level == 32) put(deep / "last.gguf", "x");
  }
  put(deep / "below.gguf", "x");
  const StorageAudit audit = audit_model_store();
  // Asserted before the first row is read, so an empty audit ends the test instead of indexing
  // past the end.
  ASSERT_EQ(audit.rows.size(), 1u);
  EXPECT_EQ(audit.rows[0].name, "last.gguf");
  // The warning names the first folder that was not entered, the 33rd, and below.gguf inside it
  // gives no row. The limit here counts folders: last.gguf is itself 33 path steps below the root
  // and is still found.
  EXPECT_EQ(audit.warnings, std::vector<std::string>{"Limite de profondeur : " + deep.string()});
}

TEST_F(StoreAuditTest, NothingKnownNothingFound) {
  const StorageAudit audit = audit_model_store();
  // Compares the whole structure with a default one, so a stray row, count or warning fails the
  // test, including one for a folder that does not exist.
  EXPECT_EQ(audit, StorageAudit{});
}

TEST_F(StoreAuditTest, TheDispatcherAnswersTheAudit) {
  put(a() / "a.gguf", "aaaa");
  index(root_a(), entry("a", "a.gguf", "org/repo", 4));
  put(fs::path(cache()) / "c.part", "ppp");
  // The tool runs as a separate process, so this covers the command's dispatch and its JSON as
  // well as the audit.
  test::LineProcess tool({MVD_IPC_TOOL});
  const auto got = tool.ask(R"({"id":1,"cmd":"storage_model_audit"})", 30000);
  // The full line is compared as text, which pins the key order, the unescaped accents and the
  // order of rows: the indexed file before the partial one.
  EXPECT_EQ(got.value_or("<no answer>"),
            R"({"id":1,"ok":true,"value":{"valid":1,"missing":0,"orphans":0,"reused":0,"old_locations":0,)"
            R"("duplicates":0,"parts":1,"external":0,"recoverable_bytes":3,"warnings":[],"rows":[)"
            R"({"kind":"valid","path":")" +
                root_a() +
                R"(/a.gguf","name":"a.gguf","bytes":4,"note":"valide"},)"
                R"({"kind":"part","path":")" +
                cache() + R"(/c.part","name":"c.part","bytes":3,"note":"téléchargement incomplet"}]}})");
}

}  // namespace
}  // namespace mvd
