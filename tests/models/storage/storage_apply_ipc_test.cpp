// A storage move through the real dispatcher (the mvd-ipc tool): the status
// and cancel commands are served while the move runs, a process killed in
// the middle of a move leaves every file whole somewhere, and the next start
// acts only on a journal the move itself wrote, over the configured folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/journal_seal.hpp"
#include "models/storage/store_index.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

class StorageApplyIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .unset("MVD_STORAGE_CONFIG")
        .unset("MVD_MODEL_STORE")
        .unset("MVD_MODEL_COMPANIONS_FILE")
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_MODEL_CAPABILITY_CACHE")
        .unset("MVD_MANAGED_RUNTIME_DIR");
    fs::create_directories(dir / "A");
    test::write_file(dir / "data" / "storage-locations.json",
                     R"({"schema":1,"model_preferred":")" + src() + R"(","model_roots":[")" + src() + R"("]})");
  }
  std::string src() const { return (dir / "A").string(); }
  std::string dest() const { return (dir / "B").string(); }
  std::string managed() const { return (dir / "B" / "Models").string(); }
  void start() { tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL}); }
  void send(int id, const std::string& cmd, const std::string& args = "") {
    ASSERT_TRUE(tool->send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + "\"" +
                           (args.empty() ? "" : R"(,"args":)" + args) + "}"));
  }
  // The next answer, by id.
  std::pair<int, json::Value> answer() {
    auto line = tool->read_line(60000);
    if (!line) return {-1, json::Value()};
    auto v = json::parse(*line);
    if (!v || !v->is_object()) return {-1, json::Value()};
    const json::Value* id = v->get("id");
    return {id && id->is_number() ? static_cast<int>(id->as_number().u64()) : -1, *v};
  }
  std::string apply_args(const char* mode) const {
    return R"({"category":"models","path":")" + dest() + R"(","mode":")" + mode + R"("})";
  }
  // A file of `mib` MiB whose bytes tell it from the others.
  void model_file(const std::string& name, std::size_t mib) {
    std::string bytes(mib << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = name[0];
    test::write_file(dir / "A" / name, bytes);
    expected[name] = std::move(bytes);
  }
  // a.gguf and b.gguf of 1 MiB in A, each listed in A's index.
  void two_indexed_models() {
    std::string entries;
    for (const char* name : {"a.gguf", "b.gguf"}) {
      model_file(name, 1);
      entries += std::string(entries.empty() ? "" : ",") + R"({"id":")" + name + R"(","repository":"org/r","file":")" +
                 name + R"(","relative_path":")" + name + R"(","bytes":1048576,"sha256":null})";
    }
    test::write_file(dir / "A" / "index.json", R"({"models":[)" + entries + "]}");
  }
  // The start notices of a fresh start of the tool.
  std::string start_notices() {
    start();
    send(1, "onboarding_status", R"({"replay":false,"preview":false})");
    auto [got, status] = answer();
    if (got != 1) return "<no answer>";
    return json::to_compact(*status.get("value")->get("start_notices"));
  }
  void stop() {
    tool->close_input();
    tool->wait_exit(10000);
    tool.reset();
  }
  // A move of `models` cut by the end of the process at `step`.
  void cut_move_at(const char* step) {
    tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL, "--store-move-exit-at", step});
    send(1, "storage_apply", apply_args("move"));
    EXPECT_EQ(answer().first, -1) << "the move answered";
    tool->wait_exit(10000);
    tool.reset();
  }
  // A slow move of the two indexed models; once the copy of `copying` has
  // begun, "more" is added to a.gguf.
  void grow_a_while_copying(const char* copying) {
    two_indexed_models();
    tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL, "--store-move-pause-ms", "300"});
    send(1, "storage_apply", apply_args("move"));
    const fs::path partial = fs::path(managed()) / (std::string(copying) + ".partial");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(partial) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(partial)) << "the copy of " << copying << " never began";
    std::ofstream grow(dir / "A" / "a.gguf", std::ios::app | std::ios::binary);
    grow << "more";
  }
  fs::path journal() const { return dir / "data" / "storage-move-journal.json"; }
  test::TempDir dir;
  test::ScopedEnv env;
  std::unique_ptr<test::LineProcess> tool;
  std::map<std::string, std::string> expected;
};

// A journal as a move writes it (the codec's compact form, entries without
// the identities a whole copy adds), finished once configured: `source_root`
// holds the file the entry would remove, `dest` its identical copy.
std::string planted_journal(const fs::path& source_root, const fs::path& dest, const std::string& seal) {
  struct stat copy {};
  EXPECT_EQ(::lstat((dest / "thesis.txt").c_str(), &copy), 0);
  return R"({"category":"models","source_root":")" + source_root.string() + R"(","dest":")" + dest.string() +
         R"(","named_root":null,"phase":"configured","entries":[{"source":")" + (source_root / "thesis.txt").string() +
         R"(","target":")" + (dest / "thesis.txt").string() + R"(","partial":")" +
         (dest / "thesis.txt.partial").string() + R"(","relative":"thesis.txt","same_file":false,"made":true,"dev":)" +
         std::to_string(copy.st_dev) + R"(,"ino":)" + std::to_string(copy.st_ino) + R"(}],"seal":)" + seal + "}";
}

TEST_F(StorageApplyIpc, StatusSeesTheManagedRuntimeAndPreparationRefuses) {
  const fs::path runtime = dir / "rt";
  test::write_file(runtime / "runtime-manifest.json", R"({"executable":"llama-server"})");
  env.set("MVD_MANAGED_RUNTIME_DIR", runtime.string());
  start();
  send(1, "storage_status");
  auto [id, status] = answer();
  ASSERT_EQ(id, 1);
  const auto& categories = status.get("value")->get("categories")->as_array();
  ASSERT_EQ(categories.size(), 6u);
  EXPECT_EQ(*categories[2].get_string("category"), "runtime");
  EXPECT_EQ(*categories[2].get_string("path"), runtime.string());
  send(2, "storage_prepare", R"({"category":"models","path":"/etc"})");
  auto [id2, refused] = answer();
  ASSERT_EQ(id2, 2);
  EXPECT_EQ(*refused.get_string("error"), "invalid");
  send(3, "storage_prepare", R"({"category":"models","path":")" + dest() + R"("})");
  auto [id3, prepared] = answer();
  ASSERT_EQ(id3, 3);
  EXPECT_EQ(*prepared.get("value")->get_string("managed_path"), managed());
  EXPECT_TRUE(fs::is_directory(managed()));
}

// The files whose model paths a move rewrites are left as they are when
// they cannot be read, and the answer says which still name the old place.
TEST_F(StorageApplyIpc, AMoveSaysWhichFilesKeepTheOldPaths) {
  two_indexed_models();
  const fs::path presets = dir / "data" / "agent-presets.json";
  const fs::path placement = dir / "data" / "model-placement.json";
  const std::string cut = R"({"active_id":"A","presets":[{"id":"A","model_file":")" + (dir / "A" / "a.gguf").string();
  test::write_file(presets, cut);
  fs::create_directories(placement);
  start();
  send(1, "storage_apply", apply_args("move"));
  auto [id, applied] = answer();
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(applied.get("ok")->as_bool()) << json::to_compact(applied);
  const json::Value* notices = applied.get("notices");
  ASSERT_TRUE(notices && notices->is_array()) << json::to_compact(applied);
  const std::string said = json::to_compact(*notices);
  for (const fs::path& kept : {presets, placement})
    EXPECT_NE(said.find("Le fichier " + kept.string() +
                        " n’a pas pu être lu : il garde les anciens chemins des modèles déplacés."),
              std::string::npos)
        << said;
  EXPECT_EQ(test::read_file(presets), cut);
  EXPECT_TRUE(fs::is_directory(placement));
  EXPECT_TRUE(fs::exists(fs::path(managed()) / "a.gguf"));
  EXPECT_FALSE(fs::exists(dir / "A" / "a.gguf"));
}

// A source written to while it is copied fails the move with that cause,
// said once, and nothing moves.
TEST_F(StorageApplyIpc, ASourceChangedDuringItsCopyIsSaidSo) {
  // Once its copy is under way, the first file grows.
  ASSERT_NO_FATAL_FAILURE(grow_a_while_copying("a.gguf"));
  auto [id, applied] = answer();
  ASSERT_EQ(id, 1);
  const std::string* error = applied.get_string("error");
  ASSERT_NE(error, nullptr) << json::to_compact(applied);
  EXPECT_EQ(*error, "failed: Le fichier " + (dir / "A" / "a.gguf").string() +
                        " n’a pas pu être copié dans le nouvel emplacement : le fichier a été modifié pendant sa copie, "
                        "qui n’était donc pas fidèle. Rien n’a été déplacé.\nDétails techniques : source changed while "
                        "it was copied");
  EXPECT_TRUE(fs::exists(dir / "A" / "b.gguf"));
  EXPECT_FALSE(fs::exists(fs::path(managed()) / "a.gguf"));
  EXPECT_NE(test::read_file(dir / "data" / "storage-locations.json").find(src()), std::string::npos);
}

// A source written to after its copy was made whole is not removed: its
// bytes are not the copy's. It stays, and the answer says so.
TEST_F(StorageApplyIpc, ASourceChangedAfterItsCopyStaysAndIsSaid) {
  // While the second file is copied, the first, already copied, grows.
  ASSERT_NO_FATAL_FAILURE(grow_a_while_copying("b.gguf"));
  auto [id, applied] = answer();
  ASSERT_EQ(id, 1);
  ASSERT_TRUE(applied.get("ok")->as_bool()) << json::to_compact(applied);
  EXPECT_NE(json::to_compact(applied).find("Le fichier d’origine " + (dir / "A" / "a.gguf").string() +
                                           " a été modifié après sa copie : il est gardé à sa place"),
            std::string::npos)
      << json::to_compact(applied);
  EXPECT_EQ(test::read_file(dir / "A" / "a.gguf"), expected["a.gguf"] + "more");
  EXPECT_EQ(test::read_file(fs::path(managed()) / "a.gguf"), expected["a.gguf"]);
  EXPECT_FALSE(fs::exists(dir / "A" / "b.gguf"));
}

TEST_F(StorageApplyIpc, StatusAndCancelAreServedWhileTheMoveRuns) {
  const fs::path big = dir / "A" / "big.gguf";
  test::write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), 1ll << 30), 0);
  test::write_file(dir / "A" / "index.json",
                   R"({"models":[{"id":"big","repository":"org/r","file":"big.gguf","relative_path":"big.gguf",)"
                   R"("bytes":1073741824,"sha256":null}]})");
  start();
  send(1, "storage_apply", apply_args("move"));
  send(2, "storage_migration_status");
  auto [first, status] = answer();
  ASSERT_EQ(first, 2) << "the status waited behind the move";
  const json::Value* value = status.get("value");
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->get("active")->as_bool());
  EXPECT_EQ(*value->get_string("phase"), "moving");
  EXPECT_EQ(value->get("total")->as_number().u64(), 1ull << 30);
  send(3, "storage_migration_cancel");
  auto [second, cancelled] = answer();
  ASSERT_EQ(second, 3);
  EXPECT_EQ(*cancelled.get("value")->get_string("phase"), "cancelled");
  auto [third, applied] = answer();
  ASSERT_EQ(third, 1);
  EXPECT_EQ(*applied.get_string("error"), "failed");
  EXPECT_EQ(fs::file_size(big), 1ull << 30);
  EXPECT_NE(test::read_file(dir / "data" / "storage-locations.json").find(src()), std::string::npos);
}

TEST_F(StorageApplyIpc, AKilledMoveLeavesEveryFileWholeAndASecondMoveFinishes) {
  const char* names[] = {"a.gguf", "b.gguf", "c.gguf", "d.gguf", "e.gguf", "f.gguf", "g.gguf", "h.gguf"};
  std::string entries;
  for (const char* name : names) {
    model_file(name, 4);
    entries += std::string(entries.empty() ? "" : ",") + R"({"id":")" + name +
               R"(","repository":"org/r","file":")" + name + R"(","relative_path":")" + name +
               R"(","bytes":4194304,"sha256":null})";
  }
  test::write_file(dir / "A" / "index.json", R"({"models":[)" + entries + "]}");
  const auto check_whole = [&](const std::string& when) {
    const auto in_a = models::load_store_index(src()).models;
    const auto in_b = models::load_store_index(managed()).models;
    for (const auto& [name, bytes] : expected) {
      const fs::path at_a = dir / "A" / name, at_b = fs::path(managed()) / name;
      const bool whole_a = fs::exists(at_a) && test::read_file(at_a) == bytes;
      const bool whole_b = fs::exists(at_b) && test::read_file(at_b) == bytes;
      EXPECT_TRUE(whole_a || whole_b) << name << " " << when;
      const auto listed = [&](const std::vector<models::StoredModel>& list) {
        return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.id == name; });
      };
      EXPECT_TRUE(listed(in_a) || listed(in_b)) << name << " " << when;
    }
  };
  // Killed after the first, the third and the sixth file.
  for (std::uint64_t files : {1u, 3u, 6u}) {
    start();
    send(1, "storage_apply", apply_args("move"));
    for (int id = 2;; ++id) {
      send(id, "storage_migration_status");
      auto [got, v] = answer();
      if (got == 1) break;  // the move ended first
      ASSERT_EQ(got, id);
      const json::Value* value = v.get("value");
      ASSERT_TRUE(value);
      if (value->get("completed")->as_number().u64() >= files << 22) break;
    }
    ::kill(tool->pid(), SIGKILL);
    tool->wait_exit(10000);
    tool.reset();
    check_whole("after " + std::to_string(files));
  }
  start();
  send(1, "storage_apply", apply_args("move"));
  auto [got, done] = answer();
  ASSERT_EQ(got, 1);
  ASSERT_TRUE(done.get("ok")->as_bool()) << json::to_compact(done);
  for (const auto& [name, bytes] : expected) EXPECT_EQ(test::read_file(fs::path(managed()) / name), bytes) << name;
  EXPECT_EQ(models::load_store_index(managed()).models.size(), 8u);
  check_whole("at the end");
}

// A move whose process ends at each step after its copies exist: the next
// start finishes it (once the configuration names the new folder) or undoes
// it, says which, and lists every model; an undone move can be made again.
TEST_F(StorageApplyIpc, AMoveCutAtAnyStepIsFinishedOrUndoneAtTheNextStart) {
  const struct {
    const char* step;
    bool finished;
  } rows[] = {{"placed", false}, {"indexed", false}, {"configured", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    fs::remove_all(dir / "A");
    fs::remove_all(dir / "B");
    fs::remove(dir / "data" / "storage-move-journal.json");
    test::write_file(dir / "data" / "storage-locations.json",
                     R"({"schema":1,"model_preferred":")" + src() + R"(","model_roots":[")" + src() + R"("]})");
    expected.clear();
    two_indexed_models();
    tool = std::make_unique<test::LineProcess>(
        std::vector<std::string>{MVD_IPC_TOOL, "--store-move-exit-at", row.step});
    send(1, "storage_apply", apply_args("move"));
    EXPECT_EQ(answer().first, -1) << "the move answered";
    tool->wait_exit(10000);
    tool.reset();

    start();
    send(1, "onboarding_status", R"({"replay":false,"preview":false})");
    auto [got, status] = answer();
    ASSERT_EQ(got, 1);
    const std::string notices = json::to_compact(*status.get("value")->get("start_notices"));
    send(2, "model_store_list");
    auto [got2, listed] = answer();
    ASSERT_EQ(got2, 2);
    EXPECT_EQ(listed.get("value")->as_array().size(), 2u) << json::to_compact(listed);
    const fs::path home = row.finished ? fs::path(managed()) : dir / "A";
    const fs::path other = row.finished ? dir / "A" : fs::path(managed());
    for (const auto& [name, bytes] : expected) {
      EXPECT_EQ(test::read_file(home / name), bytes) << name;
      EXPECT_FALSE(fs::exists(other / name)) << name;
      EXPECT_FALSE(fs::exists(fs::path(managed()) / (name + ".partial"))) << name;
    }
    EXPECT_EQ(models::load_store_index(home.string()).models.size(), 2u);
    EXPECT_NE(notices.find(row.finished ? "a été terminé" : "a été annulé"), std::string::npos) << notices;
    EXPECT_FALSE(fs::exists(dir / "data" / "storage-move-journal.json"));
    if (!row.finished) {
      send(3, "storage_apply", apply_args("move"));
      auto [got3, moved] = answer();
      ASSERT_EQ(got3, 3);
      EXPECT_TRUE(moved.get("ok")->as_bool()) << json::to_compact(moved);
      for (const auto& [name, bytes] : expected) EXPECT_EQ(test::read_file(fs::path(managed()) / name), bytes);
    }
    tool->close_input();
    tool->wait_exit(10000);
    tool.reset();
  }
}

// The store named through a link and a destination reached through one:
// the move copies, indexes, journals and configures the real folders, in
// one run as after a kill once configured, and the state files that named
// a model through the store's link name its new place.
TEST_F(StorageApplyIpc, AMoveThroughLinksWorksOnTheRealFolders) {
  const fs::path real = fs::canonical(dir.path());
  const fs::path real_dest = real / "realB" / "Models";
  for (const char* step : {"", "configured"}) {
    SCOPED_TRACE(*step ? step : "whole");
    for (const char* name : {"A", "realA", "realB", "LA", "LB"}) fs::remove_all(dir / name);
    fs::create_directories(dir / "realB");
    fs::create_directory_symlink(dir / "realB", dir / "LB");
    expected.clear();
    fs::create_directories(dir / "A");
    two_indexed_models();
    fs::rename(dir / "A", dir / "realA");
    fs::create_directory_symlink(dir / "realA", dir / "LA");
    const std::string linked = (dir / "LA").string();
    test::write_file(dir / "data" / "storage-locations.json",
                     R"({"schema":1,"model_preferred":")" + linked + R"(","model_roots":[")" + linked + R"("]})");
    env.set("MVD_RUNTIME_SELECTION_FILE", (dir / "data" / "sel.json").string());
    test::write_file(dir / "data" / "sel.json", R"({"model":")" + linked + R"(/a.gguf"})");
    const std::string args = R"({"category":"models","path":")" + (dir / "LB").string() + R"(","mode":"move"})";
    if (*step) {
      tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL, "--store-move-exit-at", step});
      send(1, "storage_apply", args);
      EXPECT_EQ(answer().first, -1) << "the move answered";
      tool->wait_exit(10000);
      const std::string journal = test::read_file(dir / "data" / "storage-move-journal.json");
      EXPECT_NE(journal.find(real_dest.string()), std::string::npos) << journal;
      EXPECT_EQ(journal.find((dir / "LB").string()), std::string::npos) << journal;
      start();
      send(1, "onboarding_status", R"({"replay":false,"preview":false})");
      auto [got, status] = answer();
      ASSERT_EQ(got, 1);
      EXPECT_NE(json::to_compact(*status.get("value")->get("start_notices")).find("a été terminé"),
                std::string::npos);
    } else {
      start();
      send(1, "storage_apply", args);
      auto [got, moved] = answer();
      ASSERT_EQ(got, 1);
      EXPECT_TRUE(moved.get("ok")->as_bool()) << json::to_compact(moved);
    }
    send(2, "model_store_list");
    auto [got2, listed] = answer();
    ASSERT_EQ(got2, 2);
    EXPECT_EQ(listed.get("value")->as_array().size(), 2u) << json::to_compact(listed);
    for (const auto& [name, bytes] : expected) {
      EXPECT_TRUE(test::read_file(real_dest / name) == bytes) << name;  // megabytes: no dump
      EXPECT_FALSE(fs::exists(dir / "realA" / name)) << name;
    }
    EXPECT_EQ(models::load_store_index(real_dest.string()).models.size(), 2u);
    EXPECT_TRUE(models::load_store_index((dir / "realA").string()).models.empty());
    const auto config = json::parse(test::read_file(dir / "data" / "storage-locations.json"));
    ASSERT_TRUE(config);
    EXPECT_EQ(*config->get_string("model_preferred"), real_dest.string());
    const auto sel = json::parse(test::read_file(dir / "data" / "sel.json"));
    ASSERT_TRUE(sel);
    EXPECT_EQ(*sel->get_string("model"), (real_dest / "a.gguf").string());
    EXPECT_FALSE(fs::exists(dir / "data" / "storage-move-journal.json"));
    tool->close_input();
    tool->wait_exit(10000);
    tool.reset();
  }
}

// A journal the start did not write, or one that names folders the storage
// configuration does not give the models, is kept and said: the file it
// would remove stays, however identical its copy.
TEST_F(StorageApplyIpc, APlantedJournalRemovesNothingAndIsSaid) {
  const fs::path victim = dir / "victim", copy = dir / "copy";
  const std::string thesis = "Chapitre 1. Ce texte n’existe qu’ici.\n";
  const auto sealed = [](const std::string& text) {
    auto seal = JournalSeal::open(true);
    EXPECT_TRUE(seal) << seal.message();
    return seal ? R"(")" + seal->of(text) + R"(")" : std::string("null");
  };
  const struct {
    const char* name;
    bool seal;
    mode_t mode;
    const char* said;
  } rows[] = {
      {"unsealed", false, 0600, "il n’est pas scellé"},
      {"sealed over folders the configuration does not name", true, 0600, "ne donne ni l’un ni l’autre"},
      {"writable by others", true, 0666, "d’autres comptes peuvent le modifier"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::write_file(victim / "thesis.txt", thesis);
    test::write_file(copy / "thesis.txt", thesis);
    const std::string unsealed = planted_journal(victim, copy, "null");
    const std::string text = row.seal ? planted_journal(victim, copy, sealed(unsealed)) : unsealed;
    test::write_file(journal(), text);
    ASSERT_EQ(::chmod(journal().c_str(), row.mode), 0);
    const std::string notices = start_notices();
    EXPECT_NE(notices.find(row.said), std::string::npos) << notices;
    EXPECT_NE(notices.find(journal().string()), std::string::npos) << notices;
    EXPECT_EQ(notices.find("a été terminé"), std::string::npos) << notices;
    EXPECT_EQ(test::read_file(victim / "thesis.txt"), thesis);
    EXPECT_EQ(test::read_file(copy / "thesis.txt"), thesis);
    EXPECT_EQ(test::read_file(journal()), text) << "the journal is kept as it was";
    stop();
  }
  // A pipe in the journal's place neither holds the start nor is acted on.
  fs::remove(journal());
  ASSERT_EQ(::mkfifo(journal().c_str(), 0600), 0);
  const std::string notices = start_notices();
  EXPECT_NE(notices.find("autre chose qu’un fichier ordinaire"), std::string::npos) << notices;
  EXPECT_TRUE(fs::is_fifo(journal()));
  EXPECT_EQ(test::read_file(victim / "thesis.txt"), thesis);
  stop();
}

// A move finished at the next start trusts what its journal recorded of
// each source and its copy (device, inode, size, times) and reads neither
// file again: a copy whose bytes were changed in place behind a restored
// modification time is taken as the copy it was (so the source goes), which
// a start that read both files whole would have refused.
TEST_F(StorageApplyIpc, AKilledMoveIsFinishedFromItsRecordsWithoutReadingTheFiles) {
  two_indexed_models();
  cut_move_at("configured");
  const fs::path copy = fs::path(managed()) / "a.gguf";
  struct stat before {};
  ASSERT_EQ(::stat(copy.c_str(), &before), 0);
  {
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "Z", 1, 12345), 1);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
  }
  const std::string notices = start_notices();
  EXPECT_NE(notices.find("a été terminé"), std::string::npos) << notices;
  EXPECT_FALSE(fs::exists(dir / "A" / "a.gguf")) << "the source was kept: the start compared the files' bytes";
  EXPECT_FALSE(fs::exists(dir / "A" / "b.gguf"));
  EXPECT_EQ(test::read_file(fs::path(managed()) / "b.gguf"), expected["b.gguf"]);
  EXPECT_NE(test::read_file(copy), expected["a.gguf"]) << "the copy was rewritten";
  EXPECT_FALSE(fs::exists(journal()));
  stop();
}

// A kill while the destination's index was being written leaves that
// write's temporary beside it: the next start removes it with the move it
// undoes, and says so.
TEST_F(StorageApplyIpc, TheIndexTemporaryOfAKilledMoveIsRemovedAtTheNextStart) {
  two_indexed_models();
  cut_move_at("placed");
  // The atomic writer's temporary of a process that no longer runs.
  const fs::path temp = fs::path(managed()) / "index.json.999999999.3.mvd-tmp";
  test::write_file(temp, R"({"models":[)");
  const std::string notices = start_notices();
  EXPECT_NE(notices.find("a été annulé"), std::string::npos) << notices;
  EXPECT_NE(notices.find(temp.string()), std::string::npos) << notices;
  EXPECT_FALSE(fs::exists(temp));
  for (const auto& [name, bytes] : expected) EXPECT_EQ(test::read_file(dir / "A" / name), bytes) << name;
  stop();
}

}  // namespace
}  // namespace mvd
