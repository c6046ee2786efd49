// The model store index on real files: the lenient and the strict reader,
// the writer's exact bytes, replacing by id, a write that fails part-way in
// a child process, concurrent additions, and the relative paths that may be
// joined with a root.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "models/storage/store_index.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using models::Catalog;
using models::StoredModel;

// A valid entry without its closing brace, so a row can end it with "}" or first append members,
// such as a second "bytes":7 or an unknown "extra".
constexpr const char* kEntry =
    R"({"id":"o/r/a.gguf","repository":"o/r","file":"a.gguf","relative_path":"o/r/a.gguf","bytes":7)";

// The id also serves as the relative path, and repository and file are the same for each entry, so
// two entries made here differ only by id, bytes and digest.
StoredModel entry(std::string id, std::uint64_t bytes = 1, std::optional<std::string> sha = std::nullopt) {
  return StoredModel{id, "local", "x.gguf", id, bytes, std::move(sha)};
}

// Each row goes through both readers. A row without a catalogue expects the strict reader to fail
// and the lenient one to give an empty catalogue; the other rows expect the same catalogue from
// both.
TEST(StoreIndexReader, TablesOfFiles) {
  const StoredModel a{"o/r/a.gguf", "o/r", "a.gguf", "o/r/a.gguf", 7, std::nullopt};
  const std::string one = std::string(R"({"models":[)") + kEntry + "}]}";
  const struct {
    const char* what;
    std::optional<std::string> text;  // none: no file
    std::optional<Catalog> catalog;   // none: invalid
  } rows[] = {
      {"missing", std::nullopt, Catalog{}},
      {"one entry", one, Catalog{{a}}},
      {"models missing", "{}", Catalog{}},
      {"zero bytes", "", std::nullopt},
      {"cut in the middle", one.substr(0, one.size() / 2), std::nullopt},
      {"byte-order mark", "\xEF\xBB\xBF" + one, std::nullopt},
      {"trailing text", one + " x", std::nullopt},
      {"trailing white space", one + " \r\n\t", Catalog{{a}}},
      {"models twice", R"({"models":[],"models":[]})", std::nullopt},
      {"member twice in an entry", std::string(R"({"models":[)") + kEntry + R"(,"bytes":7}]})", std::nullopt},
      {"bytes a fraction", R"({"models":[{"id":"i","repository":"r","file":"f","relative_path":"p","bytes":1.5}]})",
       std::nullopt},
      {"bytes negative", R"({"models":[{"id":"i","repository":"r","file":"f","relative_path":"p","bytes":-1}]})",
       std::nullopt},
      {"bytes text", R"({"models":[{"id":"i","repository":"r","file":"f","relative_path":"p","bytes":"1"}]})",
       std::nullopt},
      {"bytes above 64 bits",
       R"({"models":[{"id":"i","repository":"r","file":"f","relative_path":"p","bytes":18446744073709551616}]})",
       std::nullopt},
      {"bytes at the 64-bit limit",
       R"({"models":[{"id":"i","repository":"r","file":"f","relative_path":"p","bytes":18446744073709551615}]})",
       Catalog{{{"i", "r", "f", "p", 18446744073709551615ull, std::nullopt}}}},
      {"an entry without bytes among valid ones",
       std::string(R"({"models":[)") + kEntry + R"(},{"id":"i","repository":"r","file":"f","relative_path":"p"},)" +
           kEntry + "}]}",
       std::nullopt},
      {"unknown members at both levels",
       std::string(R"({"v":2,"models":[)") + kEntry + R"(,"extra":{"a":[1]}}],"z":null})", Catalog{{a}}},
      {"sha256 null and missing, a digest kept",
       R"({"models":[{"id":"i","repository":"r","file":"f","relative_path":"p","bytes":1,"sha256":null},)"
       R"({"id":"j","repository":"r","file":"f","relative_path":"q","bytes":2},)"
       R"({"id":"k","repository":"r","file":"f","relative_path":"s","bytes":3,"sha256":"ab"}]})",
       Catalog{{{"i", "r", "f", "p", 1, std::nullopt},
                {"j", "r", "f", "q", 2, std::nullopt},
                {"k", "r", "f", "s", 3, "ab"}}}},
      {"backslashes read as slashes",
       R"({"models":[{"id":"i","repository":"r","file":"f","relative_path":"o\\r\\a.gguf","bytes":1}]})",
       Catalog{{{"i", "r", "f", "o/r/a.gguf", 1, std::nullopt}}}},
      {"not UTF-8",
       "{\"models\":[{\"id\":\"\xff\",\"repository\":\"r\",\"file\":\"f\",\"relative_path\":\"p\",\"bytes\":1}]}",
       std::nullopt},
      {"models not an array", R"({"models":{}})", std::nullopt},
      {"null", "null", std::nullopt},
  };
  // A fresh folder for each row keeps the file written by one row from being read by another.
  for (const auto& row : rows) {
    test::TempDir root;
    if (row.text) root.write("index.json", *row.text);
    // A damaged file gives the same empty catalogue here as a missing one, so this check cannot
    // tell them apart; the strict reader below does.
    EXPECT_EQ(models::load_store_index(root.path()), row.catalog.value_or(Catalog{})) << row.what;
    const auto checked = models::load_store_index_checked(root.path());
    if (row.catalog) {
      // A failed ASSERT leaves the whole test at this row, so the dereference below runs only when
      // there is a catalogue to read.
      ASSERT_TRUE(checked.ok()) << row.what << ": " << checked.message();
      EXPECT_EQ(*checked, *row.catalog) << row.what;
    } else {
      ASSERT_FALSE(checked.ok()) << row.what;
      // The strict reader gives one fixed text for each invalid row, whether the JSON, the
      // encoding or a member's value is at fault.
      EXPECT_EQ(checked.message(), models::kStoreIndexInvalid) << row.what;
    }
  }
}

TEST(StoreIndexWriter, GoldenBytesAndRoundTrip) {
  // An empty catalogue keeps its array on one line, and the text ends at the closing brace without
  // a newline.
  EXPECT_EQ(models::store_index_to_json(Catalog{}), "{\n  \"models\": []\n}");
  // The two entries fix three choices of the writer: é is written as it is and not as an escape, a
  // missing digest becomes null, and a present one becomes a string.
  const Catalog two{{{"o/r/é.gguf", "o/r", "é.gguf", "o/r/é.gguf", 12, std::nullopt},
                     {"local:b.gguf", "local", "b.gguf", "b.gguf", 3, "00ff"}}};
  EXPECT_EQ(models::store_index_to_json(two),
            "{\n"
            "  \"models\": [\n"
            "    {\n"
            "      \"id\": \"o/r/é.gguf\",\n"
            "      \"repository\": \"o/r\",\n"
            "      \"file\": \"é.gguf\",\n"
            "      \"relative_path\": \"o/r/é.gguf\",\n"
            "      \"bytes\": 12,\n"
            "      \"sha256\": null\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"local:b.gguf\",\n"
            "      \"repository\": \"local\",\n"
            "      \"file\": \"b.gguf\",\n"
            "      \"relative_path\": \"b.gguf\",\n"
            "      \"bytes\": 3,\n"
            "      \"sha256\": \"00ff\"\n"
            "    }\n"
            "  ]\n"
            "}");
  test::TempDir dir;
  // Neither folder exists yet, so the save has to create both levels before it can write.
  const fs::path root = dir / "a" / "b";
  ASSERT_TRUE(models::save_store_index(root, two).ok());
  EXPECT_EQ(models::load_store_index(root), two);
  // The file holds exactly what the serialiser returns, with no newline or mark added on the way
  // to disk.
  EXPECT_EQ(test::read_file(root / "index.json"), models::store_index_to_json(two));
}

TEST(StoreIndexAdd, ReplacesByExactIdAtTheEnd) {
  test::TempDir dir;
  const fs::path root = dir / "store";
  ASSERT_TRUE(models::add_to_store_index(root, entry("Owner/Repo/x.gguf", 1)).ok()) << "creates the root";
  // Differs from the first id only in letter case, so it must become a second entry and not
  // replace the first.
  ASSERT_TRUE(models::add_to_store_index(root, entry("owner/repo/x.gguf", 2)).ok());
  ASSERT_TRUE(models::add_to_store_index(root, entry("other", 3)).ok());
  ASSERT_TRUE(models::add_to_store_index(root, entry("Owner/Repo/x.gguf", 4, "aa")).ok());
  // The fourth addition drops the entry with bytes 1 and appends its own, so the order is 2, 3, 4
  // and not 4, 2, 3.
  EXPECT_EQ(models::load_store_index(root),
            (Catalog{{entry("owner/repo/x.gguf", 2), entry("other", 3), entry("Owner/Repo/x.gguf", 4, "aa")}}));
}

TEST(StoreIndexAdd, RefusesWhatItCannotReadAndKeepsIt) {
  test::TempDir dir;
  // A folder under the index's own name makes the read itself fail, so the answer gives the cause
  // and the path after its general sentence.
  fs::create_directories(dir / "folder" / "index.json");
  auto r = models::add_to_store_index(dir / "folder", entry("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Impossible de lire l’index de la bibliothèque. L’index de la bibliothèque de modèles n’a pas "
                         "pu être lu : un dossier occupe sa place, " + (dir / "folder" / "index.json").string() +
                         ". Il est laissé tel quel ; rien n’y a été écrit.");
  EXPECT_TRUE(fs::is_directory(dir / "folder" / "index.json"));
  // The lenient reader shows an empty library for the same folder, so the add's refusal is what
  // tells a caller that the index could not be read.
  EXPECT_EQ(models::load_store_index(dir / "folder"), Catalog{});

  fs::create_directories(dir / "empty");
  // A file of zero bytes is refused like any other invalid index; it does not count as an empty
  // library that may be filled.
  test::write_file(dir / "empty" / "index.json", "");
  r = models::add_to_store_index(dir / "empty", entry("a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "L’index de la bibliothèque est illisible. Il n’a pas été remplacé.");
  EXPECT_EQ(fs::file_size(dir / "empty" / "index.json"), 0u);

  // A regular file stands where a parent folder is needed, so the root cannot be created beneath
  // it.
  test::write_file(dir / "plain", "x");
  r = models::save_store_index(dir / "plain" / "root", Catalog{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Échec") << "a root that cannot be made";
}

// A save in a child whose files may not grow past a few KiB fails, and the
// index the parent wrote before still reads whole.
TEST(StoreIndexSave, AWriteCutShortLeavesTheOldIndexWhole) {
  test::TempDir dir;
  const fs::path root = dir / "store";
  const Catalog old{{entry("kept-1"), entry("kept-2")}};
  ASSERT_TRUE(models::save_store_index(root, old).ok());
  Catalog big;
  for (int i = 0; i < 200; ++i) big.models.push_back(entry("entry-" + std::to_string(i)));
  // The document must be well above the child's limit of 4096 bytes; otherwise the save could
  // finish and the test would prove nothing.
  ASSERT_GT(models::store_index_to_json(big).size(), 16384u);
  // The limit applies to a whole process, and a lowered hard limit cannot be raised again without
  // privilege, so it is set in a child and the parent keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // SIGXFSZ is ignored before the save because its default action ends the process; once ignored,
  // a write past the limit fails with EFBIG and the save can return its error. The child leaves
  // through _exit, so no destructor, such as that of dir, runs on the folder the parent still
  // uses.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code carries the result to the parent: 0 for a save that succeeded, 3 for a failure
    // with the expected text, 4 for a failure with another text.
    const auto saved = models::save_store_index(root, big);
    ::_exit(saved.ok() ? 0 : (saved.message() == "Échec" ? 3 : 4));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case the exit code below would have no meaning.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the save fails with its text";
  const auto read = models::load_store_index_checked(root);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, old);
  // The failed save may not leave a partly written file of another name beside the index.
  for (const auto& e : fs::directory_iterator(root)) EXPECT_EQ(e.path().filename(), "index.json");
}

// Each addition reads the index, changes it and writes it back. If two of them overlapped, the
// later write would drop the other's entry, and the count would fall below 400.
TEST(StoreIndexAdd, ConcurrentAdditionsAreAllKept) {
  test::TempDir dir;
  const fs::path root = dir / "store";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (!models::add_to_store_index(root, entry(std::to_string(t) + "/" + std::to_string(i))).ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(models::load_store_index(root).models.size(), 400u);
}

// No path means the text may not be joined with a root. A backslash counts as a separator, so
// "\abs\x.gguf" is refused as absolute while "a\b.gguf" becomes a/b.gguf. Dots are refused only as
// a whole component: "..a/b..gguf" passes.
TEST(StoreIndexPaths, EntryRelativePath) {
  const struct {
    std::string text;
    std::optional<fs::path> path;
  } rows[] = {
      {"", std::nullopt},
      {"/abs/x.gguf", std::nullopt},
      {"\\abs\\x.gguf", std::nullopt},
      {"a/../b.gguf", std::nullopt},
      {"..", std::nullopt},
      {"./a.gguf", std::nullopt},
      {"a//b.gguf", std::nullopt},
      {"a/", std::nullopt},
      {std::string("a\0b.gguf", 8), std::nullopt},
      {"a\\b.gguf", fs::path("a/b.gguf")},
      {"org/repo/m.Q4.gguf", fs::path("org/repo/m.Q4.gguf")},
      {"..a/b..gguf", fs::path("..a/b..gguf")},
  };
  for (const auto& row : rows) EXPECT_EQ(models::entry_relative_path(row.text), row.path) << row.text;
}

}  // namespace
}  // namespace mvd
