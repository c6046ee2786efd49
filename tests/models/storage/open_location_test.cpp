// Showing a storage folder in the file manager, with a stand-in xdg-open on
// PATH that writes down its arguments: what is handed over (one folder,
// canonical, never a file), what may be created, and every refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "models/storage/storage_relocation.hpp"
#include "store_fixture.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using models::storage_open_location;

// Runs storage_open_location against a temporary home and a PATH naming one folder, so that the
// xdg-open found there is the script SetUp writes. A test calls answer() for the returned text,
// then opened() for what the script received. The script is a separate process and may finish
// after answer() has returned, so opened() waits for its record and then removes it; the next call
// in the same test starts without one.
class OpenLocationTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    env.set("HOME", (dir / "home").string()).unset("USERPROFILE").set("PATH", (dir / "bin").string());
    fs::create_directories(dir / "bin");
    const fs::path opener = dir / "bin" / "xdg-open";
    // The script writes its argument count and arguments to args.tmp, then renames that to the
    // record. The rename makes the record appear whole, so a reader polling for its existence
    // never gets half a text. /bin/mv is spelled out because PATH does not reach it.
    test::write_file(opener, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + (dir / "args.tmp").string() +
                                 "' && exec /bin/mv '" + (dir / "args.tmp").string() + "' '" + record().string() +
                                 "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    // Root A exists from the start, while cache() does not: the creation test relies on it being
    // absent.
    fs::create_directories(root_a());
  }
  fs::path record() const { return dir / "args"; }
  // The stand-in's argument count and arguments, one a line, once it ran.
  std::string opened() {
    // At most 500 waits of 10 ms, about five seconds, before the opener counts as not started.
    for (int i = 0; i < 500 && !fs::exists(record()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(record())) return "<not started>";
    std::string text = test::read_file(record());
    fs::remove(record());
    return text;
  }
  std::string answer(const std::string& path, std::optional<bool> create = std::nullopt) {
    auto got = storage_open_location(path, create);
    return got.ok() ? "ok" : got.message();
  }
};

TEST_F(OpenLocationTest, AKnownFolderOrAFilesFolderIsHandedOverCanonical) {
  put(fs::path(root_a()) / "org" / "m.gguf", "weights");
  fs::create_directories(dir / "home" / ".ollama" / "models" / "blobs");
  fs::create_directories(dir / "managed-runtime");
  models::install_store_neighbours(
      {.managed_runtime_search_dirs = [this] { return std::vector<fs::path>{dir / "managed-runtime"}; }});
  // Expected folders are canonical too, so the rows hold even when the temporary directory is
  // itself reached through a link.
  const std::string a = fs::canonical(root_a()).string();
  const struct {
    std::string target;
    std::string folder;
  } rows[] = {
      {root_a() + "/", a},
      {root_a() + "/./org//", a + "/org"},
      {root_a() + "/org/m.gguf", a + "/org"},
      {(dir / "home" / ".ollama" / "models" / "blobs").string(),
       fs::canonical(dir / "home" / ".ollama" / "models" / "blobs").string()},
      {(dir / "managed-runtime").string(), fs::canonical(dir / "managed-runtime").string()},
      {(dir / "data").string(), fs::canonical(dir / "data").string()},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(answer(row.target), "ok") << row.target;
    // The leading 1 is the argument count, so an extra option or a path split in two would fail
    // here. For the target org/m.gguf the record is "1", then the canonical org folder, without
    // the file's name.
    EXPECT_EQ(opened(), "1\n" + row.folder + "\n") << row.target;
  }
}

TEST_F(OpenLocationTest, UnknownInvalidMissingAndLinkedTargetsAreRefused) {
  put(dir / "outside" / "x.gguf", "elsewhere");
  fs::create_directories(dir / "home" / ".ollama" / "models");
  // The link leads to a folder where x.gguf really exists, so the refusals of blobs and of
  // blobs/x.gguf come from the link and not from a missing file.
  fs::create_symlink(dir / "outside", dir / "home" / ".ollama" / "models" / "blobs");
  fs::create_symlink(dir / "outside", fs::path(root_a()) / "linked");
  const std::string unknown = "Cet emplacement n’appartient pas aux dossiers connus d’MVD, ou passe par un lien.";
  // The row with a NUL gives its length, 6 for slash, NUL, slash, e, t, c. Without it the literal
  // would end at the NUL and leave root A with a trailing slash, which is an accepted target.
  const struct {
    std::string target;
    std::string expected;
  } rows[] = {
      {"models", "Emplacement invalide."},
      {"", "Emplacement invalide."},
      {root_a() + "/../A", "Emplacement invalide."},
      {root_a() + std::string("/\0/etc", 6), "Emplacement invalide."},
      {root_a() + "/absent", "Ce dossier ou fichier n’existe pas encore. Relancez l’analyse s’il a été déplacé."},
      {"/etc", unknown},
      {(dir / "outside").string(), unknown},
      {(dir / "home" / ".ollama" / "models" / "blobs" / "x.gguf").string(), unknown},
      {(dir / "home" / ".ollama" / "models" / "blobs").string(), unknown},
      {root_a() + "/linked/x.gguf", unknown},
  };
  for (const auto& row : rows) EXPECT_EQ(answer(row.target), row.expected) << row.target;
  // Looks for the record directly, since opened() would spend its full five seconds waiting for a
  // file that must not come.
  EXPECT_FALSE(fs::exists(record()));
}

TEST_F(OpenLocationTest, CreatesOnlyAConfiguredFolderThroughNoLink) {
  const std::string outside = "Création autorisée seulement dans un emplacement configuré d’MVD.";
  // Being inside a configured folder is not enough to be created: the path must be the configured
  // folder itself.
  EXPECT_EQ(answer(cache() + "/sub", true), outside);
  EXPECT_EQ(answer("cache", true), outside);
  EXPECT_EQ(answer((dir / "elsewhere").string(), true), outside);
  // Making cache/sub would have made its parent as well, so this also shows that the refusal came
  // before anything was written.
  EXPECT_FALSE(fs::exists(cache()));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
  // Without `create` a missing folder stays missing.
  EXPECT_EQ(answer(cache(), false),
            "Ce dossier ou fichier n’existe pas encore. Relancez l’analyse s’il a été déplacé.");
  // The trailing slash does not stop the path from matching the configured cache.
  EXPECT_EQ(answer(cache() + "/", true), "ok");
  EXPECT_TRUE(fs::is_directory(cache()));
  EXPECT_EQ(opened(), "1\n" + fs::canonical(cache()).string() + "\n");
  // An existing folder is opened as it is.
  EXPECT_EQ(answer(cache(), true), "ok");
  EXPECT_EQ(opened(), "1\n" + fs::canonical(cache()).string() + "\n");

  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "linked");
  const std::string a = root_a();
  // The cache is now configured below a link, so the path passes as a configured folder and the
  // link alone is left to refuse it.
  test::write_file(dir / "data" / "storage-locations.json", R"({"schema":1,"model_preferred":")" + a +
                                                                R"(","model_roots":[")" + a + R"("],"cache_root":")" +
                                                                (dir / "linked" / "cache").string() + R"("})");
  EXPECT_EQ(answer((dir / "linked" / "cache").string(), true), "Création refusée à travers un lien ou une jonction.");
  // linked/cache would have landed in real/cache, so that is where an unwanted folder would show.
  EXPECT_FALSE(fs::exists(dir / "real" / "cache"));
}

TEST_F(OpenLocationTest, WithoutAFileManager) {
  // The two trailing colons add empty PATH entries, which by convention mean the current
  // directory; the answer must still be that no file manager is available.
  env.set("PATH", (dir / "nothing").string() + "::");
  EXPECT_EQ(answer(root_a()), "Explorateur de fichiers du système indisponible.");
  // An xdg-open that cannot be started.
  fs::create_directories(dir / "broken");
  // The file is found and executable but is no loadable program, so the lookup succeeds and the
  // start fails, with a message of its own. The literal is split because \x7f followed by E would
  // be read as one longer hex escape.
  test::write_file(dir / "broken" / "xdg-open", std::string("\x7f") + "ELF not really");
  fs::permissions(dir / "broken" / "xdg-open", fs::perms::owner_all);
  env.set("PATH", (dir / "broken").string());
  EXPECT_EQ(answer(root_a()), "Impossible d’ouvrir l’explorateur de fichiers du système.");
}

TEST_F(OpenLocationTest, RelocateAndOpenThroughTheDispatcher) {
  put(fs::path(root_b()) / "m.gguf", "weights");
  test::LineProcess tool({MVD_IPC_TOOL});
  const auto ask = [&](const std::string& line) { return tool.ask(line, 30000).value_or("<no answer>"); };
  // The request stops right after "confirm":, so appending false}} or true}} completes it.
  const std::string relocate =
      R"({"id":1,"cmd":"storage_relocate_model","args":{"source":")" + root_b() + R"(/m.gguf","confirm":)";
  // The unconfirmed request must leave the file in root B, or the confirmed one below would have
  // nothing to move.
  EXPECT_EQ(ask(relocate + "false}}"), R"({"id":1,"ok":false,"error":"confirmation"})");
  EXPECT_EQ(ask(relocate + "true}}"), R"({"id":1,"ok":true,"value":")" + root_a() + R"(/m.gguf"})");
  EXPECT_EQ(test::read_file(fs::path(root_a()) / "m.gguf"), "weights");
  EXPECT_EQ(ask(R"({"id":1,"cmd":"storage_open_location","args":{"path":")" + root_a() + R"(/m.gguf"}})"),
            R"({"id":1,"ok":true,"value":null})");
  EXPECT_EQ(opened(), "1\n" + fs::canonical(root_a()).string() + "\n");
  EXPECT_EQ(ask(R"({"id":1,"cmd":"storage_open_location","args":{"path":")" + cache() + R"(","create":true}})"),
            R"({"id":1,"ok":true,"value":null})");
  EXPECT_EQ(opened(), "1\n" + fs::canonical(cache()).string() + "\n");
}

}  // namespace
}  // namespace mvd
