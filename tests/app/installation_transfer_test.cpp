// One verified file transfer into an installation folder, on real
// temporary trees: what is written, what is refused, and that no source
// ever changes.
#include "app/installation_transfer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "source_snapshot.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// Drives the transfer of a single file directly, without the marker, planning and state file of a
// whole run. What start-up would derive from an earlier state, such as whether the run is resumed,
// is passed in by each test.
class InstallationTransfer : public ::testing::Test {
 protected:
  // The hook outlives the test that set it and may hold references to its locals, so it is cleared
  // even after a failed assertion.
  void TearDown() override { set_transfer_copy_hook({}); }
  // The defaults describe the plain case: a first attempt, bytes copied as they are, no path
  // roots. Tests name just what departs from it.
  Result<void> transfer(const fs::path& source, const fs::path& destination, bool resumed = false,
                        bool rewrite = false, const std::vector<TransferRoot>& roots = {}) {
    return transfer_item(install.path(), TransferItem{source, destination, rewrite}, roots, resumed);
  }
  TempDir install, old;
};

// Neither the models folder nor sub exists beforehand, so the transfer has to create the parents.
// No temporary file may remain beside the finished copy.
TEST_F(InstallationTransfer, CopiesAndLeavesTheSameBytesAlone) {
  write_file(old / "a.gguf", "model bytes");
  const test::SourceSnapshot sources(old.path());
  const fs::path dest = install / "Modèles" / "sub" / "a.gguf";
  ASSERT_TRUE(transfer(old / "a.gguf", dest).ok());
  EXPECT_EQ(read_file(dest), "model bytes");
  EXPECT_FALSE(fs::exists(dest.string() + ".mvd-transfert"));

  // Already there: verified, not written again.
  const auto written = test::mtime_ns(dest);
  int copies = 0;
  // Counting hook calls and comparing the modification time cover two different mistakes: copying
  // needlessly to the temporary name, and replacing a file that was already right.
  set_transfer_copy_hook([&](const TransferItem&, const fs::path&) { ++copies; });
  ASSERT_TRUE(transfer(old / "a.gguf", dest).ok());
  EXPECT_EQ(copies, 0);
  EXPECT_EQ(test::mtime_ns(dest), written);
  sources.expect_unchanged();
}

TEST_F(InstallationTransfer, ADifferentDestinationIsRefusedOrMovedAside) {
  write_file(old / "notes.txt", "new");
  const test::SourceSnapshot sources(old.path());
  const fs::path dest = install / "Configurations et sauvegardes" / "x" / "notes.txt";
  write_file(dest, "hand edited");

  // Without the resumed flag a different file is taken for someone's own work and must be kept.
  auto refused = transfer(old / "notes.txt", dest);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Un fichier différent existe déjà dans " + dest.string() +
                                   ". Aucun original n’a été supprimé.");
  EXPECT_EQ(read_file(dest), "hand edited");

  // Resumed: the old file goes to the backups under its relative path, then
  // to .1, .2 when that name is taken.
  const fs::path backup =
      install / "Configurations et sauvegardes" / "Sauvegardes de transfert" / "Configurations et sauvegardes" / "x" /
      "notes.txt";
  const std::vector<std::string> suffixes = {"", ".1", ".2"};
  for (std::size_t i = 0; i < suffixes.size(); ++i) {
    // Each round writes a different text, so the destination differs from the source again and
    // every backup can be matched to its round: 0 without suffix, 1 as .1, 2 as .2.
    write_file(dest, "hand edited " + std::to_string(i));
    ASSERT_TRUE(transfer(old / "notes.txt", dest, true).ok()) << i;
    EXPECT_EQ(read_file(dest), "new");
    EXPECT_EQ(read_file(backup.string() + suffixes[i]), "hand edited " + std::to_string(i));
  }
  sources.expect_unchanged();
}

// The hook adds a byte to the source once the copy exists, turning "abc" into "abcx". The copy
// itself is sound, so the step can fail just by looking at the source again afterwards.
TEST_F(InstallationTransfer, ASourceChangedDuringTheCopyFailsTheStep) {
  write_file(old / "m.gguf", "abc");
  const fs::path dest = install / "Modèles" / "m.gguf";
  set_transfer_copy_hook([](const TransferItem& item, const fs::path&) {
    std::FILE* f = std::fopen(item.source.c_str(), "ab");
    std::fputc('x', f);
    std::fclose(f);
  });
  auto moved = transfer(old / "m.gguf", dest);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.message(),
            "Les données ont changé pendant le transfert. Fermez l’ancienne application et relancez la mise à jour.");
}

TEST_F(InstallationTransfer, ACorruptedCopyIsLeftAsATemporaryFile) {
  write_file(old / "m.gguf", "abcdef");
  const test::SourceSnapshot sources(old.path());
  const fs::path dest = install / "Modèles" / "m.gguf";
  // The spoiled text has the same six bytes in length as the original, so comparing sizes would
  // not find the fault; the contents have to be compared.
  set_transfer_copy_hook([](const TransferItem&, const fs::path& temporary) { write_file(temporary, "abcdeX"); });
  auto moved = transfer(old / "m.gguf", dest);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.message(), "La vérification d’une copie a échoué. Original conservé.");
  // The final name must stay free until the check has passed, otherwise a later run could take a
  // bad copy for a finished one.
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(read_file(dest.string() + ".mvd-transfert"), "abcdeX");
  sources.expect_unchanged();

  // The next attempt empties and rewrites it.
  set_transfer_copy_hook({});
  ASSERT_TRUE(transfer(old / "m.gguf", dest).ok());
  EXPECT_EQ(read_file(dest), "abcdef");
  EXPECT_FALSE(fs::exists(dest.string() + ".mvd-transfert"));
}

TEST_F(InstallationTransfer, DestinationsOutsideOrThroughLinksAreRefused) {
  write_file(old / "f.txt", "x");
  TempDir elsewhere;
  // The models folder itself is a link leading out of the installation, so a path that looks to be
  // inside would really be written elsewhere.
  fs::create_directory_symlink(elsewhere.path(), install / "Modèles");
  fs::create_directories(install / "Journaux");
  // The target does not exist. A check that follows links would report the destination as absent,
  // so the link itself has to be examined.
  fs::create_symlink(elsewhere / "target.log", install / "Journaux" / "app.log");
  struct Case {
    fs::path destination;
    std::string message;
  };
  // Dot components are refused as written, even where the path would resolve to a place inside, as
  // Journaux/./f.txt does. The last two cases tell a link among the parents from a link at the
  // destination itself.
  const Case cases[] = {
      {elsewhere / "f.txt", "Destination de transfert hors installation."},
      {install / ".." / "f.txt", "Destination de transfert invalide."},
      {install / "Journaux" / "." / "f.txt", "Destination de transfert invalide."},
      {install / "Modèles" / "sub" / "f.txt", "Destination à travers un lien : transfert arrêté."},
      {install / "Journaux" / "app.log", "Destination liée : transfert arrêté."},
  };
  for (const Case& c : cases) {
    auto moved = transfer(old / "f.txt", c.destination);
    ASSERT_FALSE(moved.ok()) << c.destination;
    EXPECT_EQ(moved.message(), c.message) << c.destination;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "nothing was written through a link";
}

// A link where the temporary copy goes is refused with the system's text,
// never written through.
TEST_F(InstallationTransfer, ALinkAtTheTemporaryNameIsNotFollowed) {
  write_file(old / "m.gguf", "abc");
  TempDir elsewhere;
  write_file(elsewhere / "victim", "keep");
  fs::create_directories(install / "Modèles");
  // The link sits at the name the transfer uses for its temporary copy. Opening it in the usual
  // way would empty and overwrite the victim.
  fs::create_symlink(elsewhere / "victim", install / "Modèles" / "m.gguf.mvd-transfert");
  auto moved = transfer(old / "m.gguf", install / "Modèles" / "m.gguf");
  ASSERT_FALSE(moved.ok());
  // ELOOP is the error that open reports when told not to follow a link and the last component is
  // one.
  EXPECT_EQ(moved.message(), std::strerror(ELOOP));
  EXPECT_EQ(read_file(elsewhere / "victim"), "keep");
}

TEST_F(InstallationTransfer, PathsFollowTheLongestMatchingRoot) {
  // The second root lies inside the first, so /old/Models/Big/x.gguf matches both and the longer
  // one must win. Its trailing slash must make no difference.
  const std::vector<TransferRoot> roots = {{"/old/Models", "/inst/Modèles"},
                                           {"/old/Models/Big/", "/inst/Modèles/Ancien emplacement 2"}};
  // Matching goes by whole path components and by exact case, so ModelsX and models stay as they
  // are. A root on its own comes back with a trailing slash, a doubled slash is reduced to one,
  // and relative or empty text is returned unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"/old/Models/a.gguf", "/inst/Modèles/a.gguf"},
      {"/old/Models", "/inst/Modèles/"},
      {"/old/Models/", "/inst/Modèles/"},
      {"/old/ModelsX/a.gguf", "/old/ModelsX/a.gguf"},
      {"/old/models/a.gguf", "/old/models/a.gguf"},
      {"/old/Models/Big/x.gguf", "/inst/Modèles/Ancien emplacement 2/x.gguf"},
      {"/old/Models//deep/y.gguf", "/inst/Modèles/deep/y.gguf"},
      {"relative/a.gguf", "relative/a.gguf"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(map_transferred_path(text, roots), expected) << text;
}

// The key decides whether a string is rewritten: the same path changes under model_path but not
// under description or name. Lists below model_roots are covered at any depth shown here. In
// by_file the object keys are themselves paths and are mapped, while the string value beneath one
// is left alone.
TEST_F(InstallationTransfer, JsonPathsAreRewrittenByKey) {
  const std::vector<TransferRoot> roots = {{"/old/Models", "/inst/Modèles"}};
  auto value = json::parse(R"({
    "model_path": "/old/Models/a.gguf",
    "description": "/old/Models/a.gguf",
    "model_roots": [["/old/Models/b"], "/old/Models/c"],
    "nested": [{"path": "/old/Models/d.gguf", "name": "/old/Models/e.gguf"}],
    "by_file": {"/old/Models/a.gguf": {"ctx": 4096}, "/old/Models/b.gguf": "/old/Models/b.gguf"},
    "count": 3, "flag": true, "none": null
  })");
  ASSERT_TRUE(value.ok());
  rewrite_json_paths(*value, roots, false);
  EXPECT_EQ(json::to_compact(*value),
            R"({"by_file":{"/inst/Modèles/a.gguf":{"ctx":4096},"/inst/Modèles/b.gguf":"/old/Models/b.gguf"},)"
            R"("count":3,"description":"/old/Models/a.gguf","flag":true,)"
            R"("model_path":"/inst/Modèles/a.gguf","model_roots":[["/inst/Modèles/b"],"/inst/Modèles/c"],)"
            R"("nested":[{"name":"/old/Models/e.gguf","path":"/inst/Modèles/d.gguf"}],"none":null})");
}

// The flag alone does not force a rewrite. JSON files are written back sorted and indented, even
// plain.json, which holds no path to change; text that does not parse is copied byte for byte,
// though it contains a path under a root.
TEST_F(InstallationTransfer, FlaggedFilesAreRewrittenWhenTheyAreJson) {
  const std::vector<TransferRoot> roots = {{old / "Models", install / "Modèles"}};
  write_file(old / "presets.json", R"({"z":1,"front_model":")" + (old / "Models" / "a.gguf").string() + R"("})");
  write_file(old / "plain.json", R"({"b":[1,2],"a":"x"})");
  write_file(old / "notes.txt", "{ not json " + (old / "Models").string());
  const test::SourceSnapshot sources(old.path());
  const fs::path conf = install / "Configurations et sauvegardes";
  for (const char* name : {"presets.json", "plain.json", "notes.txt"})
    ASSERT_TRUE(transfer(old / name, conf / name, false, true, roots).ok()) << name;

  EXPECT_EQ(read_file(conf / "presets.json"),
            "{\n  \"front_model\": \"" + (install / "Modèles" / "a.gguf").string() + "\",\n  \"z\": 1\n}");
  EXPECT_EQ(read_file(conf / "plain.json"), "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(read_file(conf / "notes.txt"), read_file(old / "notes.txt"));

  // Written once, the rewritten form is what a second run expects.
  const auto written = test::mtime_ns(conf / "presets.json");
  // The destination no longer equals the source, so it has to be compared with the rewritten form.
  // Compared with the raw source it would be refused as a different file.
  ASSERT_TRUE(transfer(old / "presets.json", conf / "presets.json", false, true, roots).ok());
  EXPECT_EQ(test::mtime_ns(conf / "presets.json"), written);
  sources.expect_unchanged();
}

}  // namespace
}  // namespace mvd
