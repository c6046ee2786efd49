// Giving a category a new folder, and moving its files there, on real
// scratch trees: guards, progress, cancellation, index entries, references
// and the cases where a careless move would lose the only copy.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "app/message_catalog.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/storage_apply.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_listing.hpp"
#include "platform/disk_space.hpp"
#include "records/json/parse.hpp"
#include "runtime/managed_runtime.hpp"
#include "store_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The figure the fake disk reader reports. One shared static, so that a test can change the free
// space between two applies without installing another reader.
std::optional<std::uint64_t>& free_figure() {
  static std::optional<std::uint64_t> figure;
  return figure;
}

// The code under test keeps process-wide state: the migration status, the cancel flag, the store's
// neighbours and the disk reader. SetUp puts each of them to a known value, so a test may leave
// them dirty.
class StorageApplyTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // 1 << 40 is 1 TiB, far above the largest scratch file (256 MiB), so the space check refuses
    // nothing unless a test lowers the figure.
    free_figure() = 1ull << 40;
    platform::set_disk_free_reader([](const fs::path&) { return free_figure(); });
    // Status and flag outlive a test: CancelModeChangesNothing, for one, ends with the flag still
    // raised.
    models::set_migration_status(false, "", 0, 0);
    models::migration_cancel_flag().store(false);
    // Files that may name a model by its path. They are pointed into the scratch data folder so
    // that the rewriting of references after a move works on these and not on real settings.
    env.set("MVD_MODEL_CAPABILITY_CACHE", (dir / "data" / "cap.json").string())
        .set("MVD_RUNTIME_SELECTION_FILE", (dir / "data" / "sel.json").string())
        .set("MVD_MODEL_COMPANIONS_FILE", (dir / "data" / "comp.json").string());
    // Only the runtime search is real here. The other neighbours are empty, so no server, download
    // or preset change holds a move back until a test installs one.
    models::install_store_neighbours({{}, {}, {}, managed_runtime_search_dirs});
  }
  void TearDown() override {
    // An empty function takes the fake reader out again; left installed, it would go on answering
    // for whatever runs next in this process.
    platform::set_disk_free_reader({});
    StoreFixture::TearDown();
  }
  // The raw text, not the parsed form: comparing it before and after also catches a rewrite that
  // keeps the same meaning.
  std::string config_text() { return test::read_file(dir / "data" / "storage-locations.json"); }
  models::StorageConfig config() { return models::load_storage_config(); }
  std::string dest() const { return (dir / "dest").string(); }
  // The user chooses a parent folder and the category adds its own name below it: "dest" gives
  // "dest/Models" here, and likewise "Vision", "Logs" or "Runtime" elsewhere.
  std::string managed() const { return (dir / "dest" / "Models").string(); }
  // Two model files and a projector indexed in root A.
  void populate_a() {
    // Each file has its own length and its own filler byte, so a truncated or swapped copy shows.
    // The two models add up to 3000 bytes, the figure the space test relies on.
    put(dir / "A" / "org" / "one.gguf", std::string(1000, '1'));
    put(dir / "A" / "two.gguf", std::string(2000, '2'));
    put(dir / "A" / "MMPROJ-x.gguf", std::string(300, 'p'));
    index(root_a(), entry("one", "org/one.gguf") + "," + entry("two", "two.gguf") + "," +
                        entry("proj", "MMPROJ-x.gguf"));
  }
  // Ids come in index order, so the tests that compare this list also check that entries keep
  // their order.
  std::vector<std::string> ids(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& m : models::load_store_index(root).models) out.push_back(m.id);
    return out;
  }
};

TEST_F(StorageApplyTest, CancelModeChangesNothing) {
  const std::string before = config_text();
  // Raised beforehand to show that an apply in "cancel" mode succeeds without lowering the flag,
  // as a normal start might.
  models::migration_cancel_flag().store(true);
  auto r = models::storage_apply("models", dest(), "cancel");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(config_text(), before);
  EXPECT_TRUE(models::migration_cancel_flag().load());
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(StorageApplyTest, FutureAppendsTheFolderOnceAndPrefersIt) {
  populate_a();
  ASSERT_TRUE(models::storage_apply("models", dest(), "future"));
  // The second apply names the managed folder itself, which must be taken as it is and not become
  // "dest/Models/Models". Its mode is unknown and acts like "future": no file moves, and the
  // folder is not listed twice.
  ASSERT_TRUE(models::storage_apply("models", managed(), "whatever"));
  const auto c = config();
  EXPECT_EQ(c.model_preferred, managed());
  // The old roots stay, in their order, and the new one goes last: models already stored there are
  // still found, while model_preferred alone says where new ones go.
  EXPECT_EQ(c.model_roots, (std::vector<std::string>{root_a(), root_b(), managed()}));
  EXPECT_TRUE(fs::exists(dir / "A" / "two.gguf"));  // nothing moved
  EXPECT_EQ(models::storage_migration_status().phase, "");
  // Every member of the configuration is written.
  for (const char* key : {"schema", "model_preferred", "model_roots", "vision_follows_models", "vision_root",
                          "runtime_root", "cache_root", "log_root"})
    EXPECT_NE(config_text().find(std::string("\"") + key + "\""), std::string::npos) << key;
}

TEST_F(StorageApplyTest, BusyAndSpaceRefusalsLeaveTheStatusAlone) {
  populate_a();
  const std::string before = config_text();
  // A finished status with odd figures. Any reset or progress written by a refused apply would
  // differ from it.
  models::set_migration_status(false, "available", 7, 7);
  const auto idle = models::storage_migration_status();
  struct Row {
    const char* name;
    const char* category;
    models::StoreNeighbours neighbours;
    std::uint64_t free;
    const char* code;
  };
  // The projector's 300 bytes are not part of the sum, because it does not move with "models".
  const std::uint64_t total = 3000;  // the two model files
  // Each row has a single reason to refuse: the busy rows have 1 TiB free, and the space row has
  // no neighbours. The callbacks are, by position, the download check (false means one is
  // running), the list of served models (third) and the preset-change hold (fifth), whose error
  // text goes into the answer.
  const Row rows[] = {
      {"live server", "models", {{}, {}, [] { return std::vector<std::string>{"/m/x.gguf"}; }, {}}, 1ull << 40,
       "busy: Un serveur de modèle est en marche (x.gguf) : arrête-le avant de déplacer les fichiers. Rien n’a été "
       "déplacé."},
      {"download during a cache move", "cache", {[] { return false; }, {}, {}, {}}, 1ull << 40,
       "busy: Un téléchargement est en cours : attends sa fin, ou annule-le, avant de déplacer le cache. Rien n’a "
       "été déplacé."},
      {"preset change", "models",
       {{}, {}, {}, {}, [] { return Result<std::shared_ptr<void>>(Error("Un changement d’agent est en cours.")); }},
       1ull << 40, "busy: Un changement d’agent est en cours : rien n’a été déplacé. Réessaie quand il sera terminé."},
      {"one byte short", "models", {}, total + models::kMoveMargin - 1, "space"},
  };
  for (const auto& row : rows) {
    // Replaces all neighbours at once, so the reason installed for the previous row is gone.
    models::install_store_neighbours(row.neighbours);
    free_figure() = row.free;
    auto r = models::storage_apply(row.category, dest(), "move");
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.message(), row.code) << row.name;
    EXPECT_EQ(models::storage_migration_status(), idle) << row.name;
    EXPECT_EQ(config_text(), before) << row.name;
    EXPECT_TRUE(fs::exists(dir / "A" / "two.gguf")) << row.name;
  }
  // A download does not hold a model move; exactly enough space moves.
  models::install_store_neighbours({[] { return false; }, {}, {}, {}});
  // The limit is inclusive: 3000 bytes plus the margin is enough, while the last row above, one
  // byte less, was refused.
  free_figure() = total + models::kMoveMargin;
  auto moved = models::storage_apply("models", dest(), "move");
  ASSERT_TRUE(moved) << moved.message();
  // A finished move is idle again, with both byte figures at 3000 and no error.
  EXPECT_EQ(models::storage_migration_status(), (models::MigrationStatus{false, "available", total, total, ""}));
}

TEST_F(StorageApplyTest, MoveCarriesFilesEntriesAndReferences) {
  populate_a();
  const std::string one = (dir / "A" / "org" / "one.gguf").string();
  // "runtime_id" and "model" hold the same path on purpose. Only "model" may change, so the
  // rewrite has to go by key; a plain replacement of text would alter both.
  test::write_file(dir / "data" / "sel.json",
                   R"({"runtime_id":")" + one + R"(","model":")" + one + R"(","other":"/elsewhere.gguf"})");
  // The same file under another spelling: "A//org/./one.gguf" is "A/org/one.gguf". A comparison of
  // raw strings would miss it and leave a reference to a file that has gone.
  test::write_file(dir / "data" / "cap.json", R"({"models":[{"path":")" + root_a() + "//org/./one.gguf" + R"("}]})");
  const std::string comp_before = R"({"projectors":[]})";
  test::write_file(dir / "data" / "comp.json", comp_before);
  auto r = models::storage_apply("models", dest(), "move");
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(test::read_file(fs::path(managed()) / "org" / "one.gguf"), std::string(1000, '1'));
  EXPECT_EQ(test::read_file(fs::path(managed()) / "two.gguf"), std::string(2000, '2'));
  EXPECT_FALSE(fs::exists(one));
  EXPECT_FALSE(fs::exists(fs::path(managed()) / "MMPROJ-x.gguf"));  // the projector moves with "vision"
  EXPECT_TRUE(fs::exists(dir / "A" / "MMPROJ-x.gguf"));
  EXPECT_EQ(ids(managed()), (std::vector<std::string>{"one", "two"}));
  // The source index loses just the entries that moved; the projector keeps its entry beside its
  // file.
  EXPECT_EQ(ids(root_a()), std::vector<std::string>{"proj"});
  const std::string moved_one = managed() + "/org/one.gguf";
  auto sel = json::parse(test::read_file(dir / "data" / "sel.json"));
  ASSERT_TRUE(sel);
  EXPECT_EQ(*sel->get_string("runtime_id"), one);
  EXPECT_EQ(*sel->get_string("model"), moved_one);
  EXPECT_EQ(*sel->get_string("other"), "/elsewhere.gguf");
  EXPECT_NE(test::read_file(dir / "data" / "cap.json").find(moved_one), std::string::npos);
  EXPECT_EQ(test::read_file(dir / "data" / "comp.json"), comp_before);  // nothing named there
  EXPECT_EQ(config().model_preferred, managed());

  // Projectors follow the models of A: "vision" takes them from there.
  test::write_file(dir / "data" / "storage-locations.json",
                   R"({"schema":1,"model_preferred":")" + root_a() + R"(","model_roots":[")" + root_a() +
                       R"("],"vision_follows_models":true})");
  // The configuration written above has A as its only root and lets vision follow the models, so
  // the source of this move has to be worked out from the model root.
  auto v = models::storage_apply("vision", (dir / "vis").string(), "move");
  ASSERT_TRUE(v) << v.message();
  EXPECT_TRUE(fs::exists(dir / "vis" / "Vision" / "MMPROJ-x.gguf"));
  EXPECT_FALSE(fs::exists(dir / "A" / "MMPROJ-x.gguf"));
  // Once projectors have a folder of their own they no longer follow the models, and the flag has
  // to say so.
  EXPECT_FALSE(config().vision_follows_models);
}

TEST_F(StorageApplyTest, NothingToMovePassesThroughMoving) {
  auto r = models::storage_apply("logs", dest(), "move");
  ASSERT_TRUE(r) << r.message();
  // SetUp left the phase empty, so "available" with 0 of 0 bytes shows that the move ran to its
  // end without a file to carry. The configuration changes all the same.
  EXPECT_EQ(models::storage_migration_status(), (models::MigrationStatus{false, "available", 0, 0, ""}));
  EXPECT_EQ(config().log_root, (dir / "dest" / "Logs").string());
}

// Ways a move can stop part-way, after some files are already copied. Each
// must leave every model where the configuration finds it, whole, with its
// entry, and nothing of the move at the new folder.
struct PartWayStop {
  // Also selects the branch in the test body, by exact text, and becomes part of the test's name.
  // A name without a branch of its own simply runs the move.
  const char* name;
  bool big;  // a 256 MiB last file, so that a cancel lands inside its copy
  // The whole message when "said" is empty, otherwise only the part before ": ".
  std::string_view answer;
  // A write that failed follows its code with ": " and what could not be
  // saved, and why, in French; a cancel or a vanished file is the bare code.
  std::string_view said = "";
  // Found by GoogleTest through the argument's namespace; without it a failing row would be
  // printed as raw bytes.
  friend void PrintTo(const PartWayStop& row, std::ostream* os) { *os << row.name; }
};

// StorageApplyTest is a plain fixture, so the parameter comes in through WithParamInterface; this
// gives the same helpers to both kinds of test.
class PartWayStopTest : public StorageApplyTest, public ::testing::WithParamInterface<PartWayStop> {
 protected:
  // Every file or link below the chosen folder but the managed folder's index.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    // The iterator throws on a folder that does not exist, and a move may stop before it makes
    // one. The index is left out of the list because a stopped move may leave an empty one; the
    // test checks it separately.
    if (!fs::exists(dir / "dest")) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir / "dest"))
      if (!e.is_directory() && e.path() != fs::path(managed()) / "index.json") out.push_back(e.path().string());
    return out;
  }
};

// Records the state, stops a move in the way the row names, then makes the same checks for each
// row: answer, status, configuration, both indexes, leftovers, and every model's listing and
// bytes.
TEST_P(PartWayStopTest, EveryModelStaysListedWholeAtItsSource) {
  const PartWayStop& row = GetParam();
  const std::string name = row.name;
  // Only three.gguf, at 2 MiB, is larger than the 1 MiB limit of the "write error" row. It is
  // indexed third, so two small files come before it.
  std::map<std::string, std::string> bytes = {{"org/one.gguf", std::string(1000, '1')},
                                              {"two.gguf", std::string(2000, '2')},
                                              {"three.gguf", std::string(2u << 20, '3')}};
  std::string entries = entry("one", "org/one.gguf") + "," + entry("two", "two.gguf") + "," +
                        entry("three", "three.gguf");
  for (const auto& [rel, content] : bytes) put(dir / "A" / rel, content);
  if (row.big) {
    put(dir / "A" / "big.gguf", "");
    // Lengthens the empty file to 256 MiB without writing any data; the new part reads as zeros.
    // That gives a long copy without a slow set-up.
    ASSERT_EQ(::truncate((dir / "A" / "big.gguf").c_str(), 256ll << 20), 0);
    entries += "," + entry("big", "big.gguf", "org/repo", 256u << 20);
  }
  index(root_a(), entries);
  if (name == "destination index unparsable") put(fs::path(managed()) / "index.json", "{not json");
  const std::string config_before = config_text();
  const auto entries_before = models::load_store_index(root_a()).models;
  const fs::path dest_index = fs::path(managed()) / "index.json";
  // An absent index and an empty one must stay distinct: an index that was there has to come back
  // byte for byte, even when it cannot be parsed.
  const std::optional<std::string> dest_index_before =
      fs::exists(dest_index) ? std::optional(test::read_file(dest_index)) : std::nullopt;

  // This text matches no row, so a branch that never ran the move would be caught by the message
  // check.
  Result<models::StorageStatus> r = fail("not run");
  if (name == "cancel") {
    // A copy is written under the file's name plus ".partial", so the appearance of this one means
    // that the big copy has begun.
    const fs::path partial = fs::path(managed()) / "big.gguf.partial";
    // The move runs on its own thread so that this one can interfere. The loop below also ends
    // when the move is already over; waiting for the partial file alone could hang the test.
    auto move = std::async(std::launch::async, [&] { return models::storage_apply("models", dest(), "move"); });
    while (!fs::exists(partial) && move.wait_for(0ms) != std::future_status::ready) std::this_thread::sleep_for(1ms);
    // A second apply while this one runs is refused before any work.
    EXPECT_EQ(models::storage_apply("cache", (dir / "other").string(), "future").message(),
              "busy: Un changement d’emplacement est déjà en cours : attends sa fin. Rien n’a été modifié.");
    // The refused apply must not have made its folder either.
    EXPECT_FALSE(fs::exists(dir / "other"));
    // Only asks the move to stop; get() then waits for it to undo its work, so the checks below
    // see the final state.
    models::storage_migration_cancel();
    r = move.get();
  } else if (name == "write error") {
    // A real write error on the third file: the file-size limit stops its
    // copy after 1 MiB, as a full disk would.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // By default SIGXFSZ kills the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, the "File too large" that this row expects.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    // Only the soft limit is lowered: a process may raise it again up to the hard limit without
    // privileges. 1000 and 2000 bytes fit below 1 MiB, while the 2 MiB file fails half-way.
    limited.rlim_cur = 1u << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    r = models::storage_apply("models", dest(), "move");
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, old_handler);
  } else {
    // Begin makes the checks and lists the files, and run does the work. Split like this, the test
    // can change the disk between the two, which a single storage_apply would not allow.
    auto begun = models::storage_apply_begin("models", dest(), "move");
    // The variant holds a StorageMove only when the move was accepted, so a null pointer here
    // means it was refused at the start.
    auto* move = std::get_if<models::StorageMove>(&begun);
    ASSERT_TRUE(move);
    if (name == "source gone") {
      // The third file can no longer be read once the move has listed it.
      fs::rename(dir / "A" / "three.gguf", dir / "three.away");
      r = move->run();
      // The file goes back before the checks, which expect every model at its source.
      fs::rename(dir / "three.away", dir / "A" / "three.gguf");
    } else if (name == "configuration unwritable") {
      // Every copy and entry has moved when the configuration cannot be
      // replaced: they come back.
      fs::remove(dir / "data" / "storage-locations.json");
      // A folder that is not empty now stands where the configuration file was, and a file cannot
      // be renamed over a folder, so saving fails at the last step.
      put(dir / "data" / "storage-locations.json" / "blocker", "");
      r = move->run();
      fs::remove_all(dir / "data" / "storage-locations.json");
      // Puts the recorded text back, because the listing further down reads the configuration
      // again.
      test::write_file(dir / "data" / "storage-locations.json", config_before);
    } else {
      r = move->run();
    }
  }
  ASSERT_FALSE(r) << name;
  if (row.said.empty()) {
    EXPECT_EQ(r.message(), row.answer) << name;
  } else {
    EXPECT_TRUE(r.message().starts_with(std::string(row.answer) + ": ")) << r.message();
    EXPECT_NE(r.message().find(row.said), std::string::npos) << r.message();
  }
  // The phase is "failed" for each row, also where the answer is "storage".
  EXPECT_EQ(models::storage_migration_status().phase, "failed") << name;
  EXPECT_EQ(config_text(), config_before) << name;
  // Compares entries, not text: the source index may have been written again as long as it lists
  // the same models in the same order.
  EXPECT_EQ(models::load_store_index(root_a()).models, entries_before) << name;
  if (dest_index_before) {
    EXPECT_EQ(test::read_file(dest_index), *dest_index_before) << name;
  } else {
    EXPECT_TRUE(!fs::exists(dest_index) || models::load_store_index(managed()).models.empty()) << name;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{}) << name;
  // The library still lists every model at its source, and each opens with its bytes.
  if (row.big) bytes["big.gguf"] = std::string();
  std::map<std::string, std::string> listed;
  // Keyed by path, so a model listed at the new folder instead of its source would be missed
  // below.
  for (const auto& m : models::model_store_list()) listed[m.path] = m.id;
  for (const auto& [rel, content] : bytes) {
    const fs::path at = dir / "A" / rel;
    EXPECT_TRUE(listed.count(at.string())) << name << ": " << rel;
    // Empty content stands for big.gguf, which is checked by its size alone rather than by reading
    // 256 MiB into memory.
    if (content.empty()) {
      EXPECT_EQ(fs::file_size(at), 256u << 20) << name;
    } else {
      EXPECT_EQ(test::read_file(at), content) << name << ": " << rel;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stops, PartWayStopTest,
                         ::testing::Values(PartWayStop{"cancel", true, "failed"},
                                           PartWayStop{"write error", false, "failed",
                                                       "three.gguf n’a pas pu être copié dans le nouvel emplacement "
                                                       ": le système a refusé l’opération. Rien n’a été déplacé.\n"
                                                       "Détails techniques : File too large"},
                                           PartWayStop{"source gone", false, "failed"},
                                           PartWayStop{"destination index unparsable", false, "failed",
                                                       "L’index de la bibliothèque de modèles est endommagé"},
                                           PartWayStop{"configuration unwritable", false, "storage",
                                                       "un dossier occupe la place du fichier. Rien n’a été "
                                                       "modifié.\nDétails techniques : "}),
                         [](const auto& info) {
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name: "write error" becomes "write_error".
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

TEST_F(StorageApplyTest, ADuplicatedEntryArrivesOnce) {
  put(dir / "A" / "one.gguf", "bytes");
  // Two entries, one file. Handled as two moves, the second would look for a source the first had
  // already taken away. The later entry, "second", is the one that arrives, and the source index
  // ends empty.
  index(root_a(), entry("first", "one.gguf") + "," + entry("second", "one.gguf"));
  ASSERT_TRUE(models::storage_apply("models", dest(), "move"));
  EXPECT_EQ(ids(managed()), std::vector<std::string>{"second"});
  EXPECT_TRUE(ids(root_a()).empty());
}

TEST_F(StorageApplyTest, OneFolderUnderTwoSpellingsIsRefusedAndKeepsEveryFile) {
  populate_a();
  const std::string source_index = test::read_file(dir / "A" / "index.json");
  const std::string config_before = config_text();
  // The destination is the source root reached through a link, and again
  // through a linked parent folder; then the store itself is reached
  // through a link and the destination is its real folder.
  fs::create_directories(dir / "p");
  // Choosing "p" leads to "p/Models", which is A itself. The paths differ as text, so only
  // resolving the links shows it; copying and then deleting the source would remove the only copy.
  fs::create_directory_symlink(dir / "A", dir / "p" / "Models");
  // "alias" is the scratch folder again, so "alias/p/Models" passes through two links and still
  // ends at A.
  fs::create_directory_symlink(dir.path(), dir / "alias");
  for (const fs::path& chosen : {dir / "p", dir / "alias" / "p"}) {
    auto r = models::storage_apply("models", chosen.string(), "move");
    ASSERT_FALSE(r) << chosen;
    EXPECT_EQ(r.message(), i18n_translate("storage.same"));
    EXPECT_EQ(test::read_file(dir / "A" / "org" / "one.gguf"), std::string(1000, '1'));
    EXPECT_EQ(test::read_file(dir / "A" / "two.gguf"), std::string(2000, '2'));
    EXPECT_EQ(test::read_file(dir / "A" / "index.json"), source_index);
    EXPECT_EQ(config_text(), config_before);
  }
  fs::create_directories(dir / "real");
  // The reverse case: the configured root "L" is now the link, and the destination "real/Models"
  // is the real folder behind it.
  fs::rename(dir / "A", dir / "real" / "Models");
  fs::create_directory_symlink(dir / "real" / "Models", dir / "L");
  configure({(dir / "L").string()});
  // Recorded anew, since configure() has just changed the file.
  const std::string linked_config = config_text();
  auto r = models::storage_apply("models", (dir / "real").string(), "move");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), i18n_translate("storage.same"));
  EXPECT_EQ(config_text(), linked_config);
  EXPECT_EQ(test::read_file(dir / "real" / "Models" / "two.gguf"), std::string(2000, '2'));
}

// A file of the user's where the move would make its copy is never removed:
// the move is refused and names it.
TEST_F(StorageApplyTest, AUsersPartialFileIsNeverRemoved) {
  populate_a();
  put(fs::path(managed()) / "two.gguf.partial", "the user's own");
  auto r = models::storage_apply("models", dest(), "move");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(),
            i18n_translate("storage.conflicts", {{"files", (fs::path(managed()) / "two.gguf.partial").string()}}));
  EXPECT_EQ(test::read_file(fs::path(managed()) / "two.gguf.partial"), "the user's own");
  EXPECT_EQ(test::read_file(dir / "A" / "two.gguf"), std::string(2000, '2'));
}

// A refused move makes no folder, inside the store or at the destination.
TEST_F(StorageApplyTest, ARefusedMoveMakesNothing) {
  populate_a();
  // Root A as the chosen folder would give "A/Models", a destination inside the store being moved.
  auto nested = models::storage_apply("models", root_a(), "move");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.message(), i18n_translate("storage.nested"));
  EXPECT_FALSE(fs::exists(dir / "A" / "Models"));
  // 10 bytes cannot hold 3000. Neither level of "new/place" exists, so checking for "new" shows
  // that no parent was made before the refusal.
  free_figure() = 10;
  auto space = models::storage_apply("models", (dir / "new" / "place").string(), "move");
  ASSERT_FALSE(space);
  EXPECT_EQ(space.message(), "space");
  EXPECT_FALSE(fs::exists(dir / "new"));
}

// The folders a move makes are the user's alone, whatever the umask.
TEST_F(StorageApplyTest, FoldersAMoveMakesArePrivate) {
  populate_a();
  // Under this umask a folder made with the usual 0777 would come out as 0755, so 0700 has to be
  // asked for by the move itself. The umask belongs to the whole process and is put back before
  // the first assertion.
  const mode_t was = ::umask(022);
  auto r = models::storage_apply("models", dest(), "move");
  ::umask(was);
  ASSERT_TRUE(r) << r.message();
  // One folder of each kind: the chosen one, the managed one below it, and a sub-folder copied
  // from the store's layout.
  for (const fs::path& folder : {dir / "dest", fs::path(managed()), fs::path(managed()) / "org"}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // The mask drops the file-type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(StorageApplyTest, AHardLinkedDestinationFileIsNotDeleted) {
  put(dir / "A" / "one.gguf", "the only bytes");
  index(root_a(), entry("one", "one.gguf"));
  fs::create_directories(managed());
  // Two names for one file. Writing a copy over the second name would truncate the source too, so
  // the move has to see that the file is already in place. Unlike a different file of the same
  // name, this is no conflict, and the bytes live on under the destination's name.
  fs::create_hard_link(dir / "A" / "one.gguf", fs::path(managed()) / "one.gguf");
  ASSERT_TRUE(models::storage_apply("models", dest(), "move"));
  EXPECT_EQ(test::read_file(fs::path(managed()) / "one.gguf"), "the only bytes");
  EXPECT_EQ(ids(managed()), std::vector<std::string>{"one"});
}

// Moves that would replace a file or empty the folder they fill: refused
// before any copy, every file, entry and the configuration as they were.
struct RefusedMove {
  const char* name;
  // A catalogue key, not the text: the conflict message also takes the file paths, which are known
  // only inside the test.
  std::string_view key;
  friend void PrintTo(const RefusedMove& row, std::ostream* os) { *os << row.name; }
};

class RefusedMoveTest : public StorageApplyTest, public ::testing::WithParamInterface<RefusedMove> {
 protected:
  // Every regular file below the scratch folder but the data folder, with its bytes.
  std::map<std::string, std::string> files() {
    // A map from path to bytes, so one comparison shows a file that was added, removed or altered.
    // The data folder is left out because the configuration is compared on its own.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.is_regular_file() && !e.path().string().starts_with((dir / "data").string()))
        out[e.path().string()] = test::read_file(e.path());
    return out;
  }
};

TEST_P(RefusedMoveTest, NothingIsCopiedReplacedOrDeleted) {
  const RefusedMove& row = GetParam();
  const std::string name = row.name;
  std::string chosen = dest();
  std::string expected;
  if (name == "into a sub-folder of the store") {
    // The store's own "Models" folder already holds an indexed model that
    // the store's index also lists.
    put(dir / "A" / "one.gguf", std::string(1000, '1'));
    put(dir / "A" / "Models" / "b.gguf", std::string(700, 'b'));
    index(root_a(), entry("one", "one.gguf") + "," + entry("b", "Models/b.gguf"));
    // Each index lists the other folder's model as well, so merging the two would find both ids
    // already present.
    index((dir / "A" / "Models").string(), entry("b", "b.gguf") + "," + entry("one", "one.gguf"));
    // The same name and length as the store's one.gguf but other bytes: a check by size alone
    // would take it for a copy already made.
    put(dir / "A" / "Models" / "one.gguf", std::string(1000, 'X'));
    chosen = root_a();
    expected = i18n_translate(row.key);
  } else if (name == "around the store") {
    // Here the store lies inside the destination: "dest" gives "dest/Models", the parent of the
    // configured "inner".
    configure({(dir / "dest" / "Models" / "inner").string()});
    put(dir / "dest" / "Models" / "inner" / "one.gguf", std::string(1000, '1'));
    index((dir / "dest" / "Models" / "inner").string(), entry("one", "one.gguf"));
    expected = i18n_translate(row.key);
  } else {
    populate_a();
    // This file has the same size as its source and the next one a different size. Both must count
    // as conflicts, and the message must name them both, joined with a comma.
    put(fs::path(managed()) / "two.gguf", std::string(2000, 'X'));
    put(fs::path(managed()) / "org" / "one.gguf", std::string(5, 'Y'));
    expected = i18n_translate(row.key, {{"files", (fs::path(managed()) / "org" / "one.gguf").string() + ", " +
                                                      (fs::path(managed()) / "two.gguf").string()}});
  }
  // Made before the snapshot in every case, so the refusal cannot come from a missing folder.
  fs::create_directories(managed());
  const auto before = files();
  const std::string config_before = config_text();
  auto r = models::storage_apply("models", chosen, "move");
  ASSERT_FALSE(r) << name;
  EXPECT_EQ(r.message(), expected) << name;
  EXPECT_EQ(files(), before) << name;
  EXPECT_EQ(config_text(), config_before) << name;
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedMoveTest,
                         ::testing::Values(RefusedMove{"into a sub-folder of the store", "storage.nested"},
                                           RefusedMove{"around the store", "storage.nested"},
                                           RefusedMove{"over other files", "storage.conflicts"}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           // "sub-folder" has a hyphen, which GoogleTest does not accept in a name
                           // either.
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST_F(StorageApplyTest, EntriesOutsideTheRootAreNeverMoved) {
  put(dir / "home" / "notes.gguf", "outside");
  put(dir / "linked.gguf", "behind a link");
  fs::create_directories(dir / "A");
  fs::create_symlink(dir / "linked.gguf", dir / "A" / "link.gguf");
  put(dir / "A" / "real.gguf", "inside");
  // Three ways out of the root: by "..", through a link inside it that points outside, and by an
  // absolute path. Only "real" is a plain file below A.
  index(root_a(), entry("hostile", "../home/notes.gguf") + "," + entry("link", "link.gguf") + "," +
                      entry("abs", (dir / "home" / "notes.gguf").string()) + "," + entry("real", "real.gguf"));
  ASSERT_TRUE(models::storage_apply("models", dest(), "move"));
  EXPECT_EQ(test::read_file(dir / "home" / "notes.gguf"), "outside");
  EXPECT_EQ(test::read_file(dir / "linked.gguf"), "behind a link");
  EXPECT_TRUE(fs::is_symlink(dir / "A" / "link.gguf"));
  EXPECT_EQ(ids(managed()), std::vector<std::string>{"real"});
  // The entries that were not moved keep their place and order in the source index; they are
  // neither dropped nor repaired.
  EXPECT_EQ(ids(root_a()), (std::vector<std::string>{"hostile", "link", "abs"}));
  // "inside" is 6 bytes long: the files outside the root are not counted in the total either.
  EXPECT_EQ(models::storage_migration_status().total, 6u);
}

class RuntimeApplyTest : public StorageApplyTest {
 protected:
  // With with_exe false the manifest still names "bin/llama-server" but the file is absent, which
  // makes the runtime incomplete.
  fs::path make_runtime(const fs::path& at, bool with_exe = true) {
    put(at / "runtime-manifest.json", R"({"executable":"bin/llama-server"})");
    if (with_exe) {
      put(at / "bin" / "llama-server", "#!/bin/sh\n");
      fs::permissions(at / "bin" / "llama-server", fs::perms(0755));
    }
    put(at / "lib" / "libggml.so.1", "lib");
    // The link's target is relative, so it still works when the whole tree is placed elsewhere.
    fs::create_symlink("libggml.so.1", at / "lib" / "libggml.so");
    return at;
  }
};

TEST_F(RuntimeApplyTest, FutureCopiesTheRuntimeWithItsExecuteBit) {
  const fs::path found = make_runtime(dir / "found");
  // Tells the runtime search installed by SetUp where to look.
  env.set("MVD_MANAGED_RUNTIME_DIR", found.string());
  auto r = models::storage_apply("runtime", dest(), "future");
  ASSERT_TRUE(r) << r.message();
  const fs::path placed = dir / "dest" / "Runtime";
  EXPECT_EQ(fs::status(placed / "bin" / "llama-server").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  // The link has to arrive as a link with the same target, not as a second copy of the library.
  EXPECT_EQ(fs::read_symlink(placed / "lib" / "libggml.so"), "libggml.so.1");
  // For a runtime, "future" does copy files, unlike for models, but the source stays whole.
  EXPECT_TRUE(fs::exists(found / "bin" / "llama-server"));
  EXPECT_EQ(config().runtime_root, placed.string());
}

TEST_F(RuntimeApplyTest, AnIncompleteRuntimeFailsWithoutTouchingTheConfiguration) {
  env.set("MVD_MANAGED_RUNTIME_DIR", make_runtime(dir / "found", false).string());
  const std::string before = config_text();
  auto r = models::storage_apply("runtime", dest(), "future");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "failed");
  EXPECT_EQ(config_text(), before);
}

TEST_F(RuntimeApplyTest, MoveTakesTheRuntimeButOnlyCopiesAResourcesOne) {
  const fs::path own = make_runtime(dir / "own");
  env.set("MVD_MANAGED_RUNTIME_DIR", own.string());
  auto moved = models::storage_apply("runtime", dest(), "move");
  ASSERT_TRUE(moved) << moved.message();
  const fs::path placed = dir / "dest" / "Runtime";
  EXPECT_TRUE(models::managed_runtime_complete(placed));
  EXPECT_FALSE(fs::exists(own / "bin" / "llama-server"));
  // symlink_status looks at the link itself. A plain exists() follows it, so a link left behind
  // with its library gone would pass for removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(own / "lib" / "libggml.so")));

  // Writes the configuration anew, so the second apply does not start from the runtime folder set
  // by the first.
  configure({root_a(), root_b()});
  // A runtime below "resources/mvd-local-gguf" is treated as part of the application: even "move"
  // leaves it in place and only copies it.
  const fs::path shipped = make_runtime(dir / "resources" / "mvd-local-gguf");
  env.set("MVD_MANAGED_RUNTIME_DIR", shipped.string());
  auto copied = models::storage_apply("runtime", (dir / "second").string(), "move");
  ASSERT_TRUE(copied) << copied.message();
  EXPECT_TRUE(models::managed_runtime_complete(dir / "second" / "Runtime"));
  EXPECT_TRUE(fs::exists(shipped / "bin" / "llama-server"));
}

}  // namespace
}  // namespace mvd
