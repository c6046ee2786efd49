// Uninstalling a model on real trees: the file and both partial files in
// order with their sizes, the pruning of emptied folders, and every refusal
// that must leave the disk and the index as they were: busy sources, an
// ambiguous or hostile entry, a shared file, a link, a live server, and a
// removal the file system refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "models/sources/download_state.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/projector_bindings.hpp"
#include "models/storage/store_deletion.hpp"
#include "models/storage/store_listing.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/job_process.hpp"
#include "store_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using models::model_store_delete;

class StoreDeletionTest : public test::StoreFixture {};

TEST_F(StoreDeletionTest, RemovesTheFileItsPartialFilesAndEmptiedFolders) {
  const fs::path a = root_a();
  put(a / "org" / "repo" / "deep" / "m.gguf", std::string(100, 'm'));
  put(a / "org" / "repo" / "deep" / "m.gguf.part", std::string(20, 'p'));
  // In the cache a partial file carries the whole relative path in one name, with each slash
  // written as %2F; in the root it lies beside the model.
  put(fs::path(cache()) / "org%2Frepo%2Fdeep%2Fm.gguf.part", std::string(3, 'c'));
  // The partials' records go with them, unlisted.
  const std::vector<fs::path> records{
      put(a / "org" / "repo" / "deep" / "m.gguf.part.source", "{}"),
      put(a / "org" / "repo" / "deep" / "m.gguf.part.ok", "20"),
      put(fs::path(cache()) / "org%2Frepo%2Fdeep%2Fm.gguf.part.source", "{}"),
      put(fs::path(cache()) / "org%2Frepo%2Fdeep%2Fm.gguf.part.ok", "3")};
  put(a / "org" / "keep.txt", "another file");
  // Neighbours before and after the target show that just its own entry is taken out and that the
  // order of the others is kept. Their files do not exist, which must not matter.
  index(root_a(), entry("first", "org/x.gguf") + "," + entry("hub:m", "org/repo/deep/m.gguf") + "," +
                      entry("last", "y.gguf"));
  const auto report = model_store_delete("hub:m", std::nullopt);
  ASSERT_TRUE(report.ok()) << report.message();
  // The model, its partial and the cache's partial, in that order, with 100 + 20 + 3 bytes. The
  // records' 7 bytes are neither listed nor added.
  EXPECT_EQ(codec::to_compact(*report),
            R"({"removed_files":[")" + fs::canonical(a).string() + R"(/org/repo/deep/m.gguf",")" +
                fs::canonical(a).string() +
                R"(/org/repo/deep/m.gguf.part",")" + fs::canonical(cache()).string() +
                R"(/org%2Frepo%2Fdeep%2Fm.gguf.part"],"removed_bytes":123})");
  for (const auto& r : records) EXPECT_FALSE(fs::exists(r)) << r;
  EXPECT_FALSE(fs::exists(a / "org" / "repo")) << "the emptied folders go";
  EXPECT_TRUE(fs::exists(a / "org" / "keep.txt")) << "a folder holding another file stops the pruning";
  EXPECT_TRUE(fs::exists(cache())) << "the cache is not pruned";
  // Read back from disk, so this checks the saved index and not a copy in memory.
  const auto left = models::load_store_index(a);
  ASSERT_EQ(left.models.size(), 2u);
  EXPECT_EQ(left.models[0].id, "first");
  EXPECT_EQ(left.models[1].id, "last");
}

// A partial removed by hand or lost leaves its records behind: they go with
// the model all the same, in both places, and no longer hold its folder.
TEST_F(StoreDeletionTest, ThePartialsRecordsGoWhenThePartialIsAlreadyGone) {
  const fs::path a = root_a();
  put(a / "org" / "repo" / "m.gguf", std::string(10, 'm'));
  const std::vector<fs::path> records{put(a / "org" / "repo" / "m.gguf.part.ok", "20"),
                                      put(a / "org" / "repo" / "m.gguf.part.source", "{}"),
                                      put(fs::path(cache()) / "org%2Frepo%2Fm.gguf.part.source", "{}")};
  // Shares the folder prefix with the removed model's records, so a match on less than the full
  // name would take it by mistake.
  const fs::path other = put(fs::path(cache()) / "org%2Frepo%2Fother.gguf.part.ok", "3");
  index(root_a(), entry("hub:m", "org/repo/m.gguf"));
  const auto report = model_store_delete("hub:m", std::nullopt);
  ASSERT_TRUE(report.ok()) << report.message();
  // The records add nothing to the report: the 10 bytes are the model's alone.
  EXPECT_EQ(codec::to_compact(*report),
            R"({"removed_files":[")" + fs::canonical(a).string() + R"(/org/repo/m.gguf"],"removed_bytes":10})");
  for (const auto& r : records) EXPECT_FALSE(fs::exists(r)) << r;
  // The folders can empty only if the records are removed before the pruning; a remaining .ok file
  // would hold them.
  EXPECT_FALSE(fs::exists(a / "org")) << "the emptied folders go";
  EXPECT_TRUE(fs::exists(other)) << "another download's record stays";
  EXPECT_TRUE(models::load_store_index(a).models.empty());
}

// Pruning climbs from the model's folder upwards, so it needs a stop: the folder named only goes,
// the store root stays.
TEST_F(StoreDeletionTest, NeverRemovesTheRoot) {
  put(fs::path(root_a()) / "only" / "m.gguf", "m");
  index(root_a(), entry("m", "only/m.gguf"));
  ASSERT_TRUE(model_store_delete("m", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(fs::path(root_a()) / "only"));
  EXPECT_TRUE(fs::is_directory(root_a()));
}

// A missing file is not an error. The entry is dropped and the report is empty, which lets a user
// clear an entry whose file has vanished.
TEST_F(StoreDeletionTest, AFileRemovedByHandStillLosesItsEntry) {
  index(root_a(), entry("gone", "gone.gguf"));
  const auto report = model_store_delete("gone", std::nullopt);
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(codec::to_compact(*report), R"({"removed_files":[],"removed_bytes":0})");
  EXPECT_TRUE(models::load_store_index(root_a()).models.empty());
}

TEST_F(StoreDeletionTest, AnIdInTwoRootsNeedsItsPath) {
  put(fs::path(root_a()) / "m.gguf", "a");
  put(fs::path(root_b()) / "m.gguf", "b");
  index(root_a(), entry("m", "m.gguf"));
  index(root_b(), entry("m", "m.gguf"));
  // Without a path the id fits two entries, and the delete refuses instead of picking the first.
  // An unknown id gets the same answer.
  EXPECT_EQ(model_store_delete("m", std::nullopt).message(), models::kDeleteAmbiguous);
  EXPECT_EQ(model_store_delete("M", std::nullopt).message(), models::kDeleteAmbiguous) << "ids compare exactly";
  // The doubled slash must not prevent the match: the path is compared in a normal form, and the
  // report gives the resolved one.
  const auto report = model_store_delete("m", root_b() + "//m.gguf");
  ASSERT_TRUE(report.ok()) << report.message();
  EXPECT_EQ(report->removed_files, std::vector<std::string>{fs::canonical(root_b()).string() + "/m.gguf"});
  EXPECT_TRUE(fs::exists(fs::path(root_a()) / "m.gguf"));
  EXPECT_EQ(models::load_store_index(root_a()).models.size(), 1u);
}

TEST_F(StoreDeletionTest, RefusalsLeaveEverything) {
  const fs::path a = root_a();
  put(dir / "x.gguf", "outside, above the root");
  put(dir / "outside" / "t.gguf", "link target");
  put(a / "s.gguf", "shared");
  put(a / "busy.gguf", "busy");
  fs::create_directories(a / "org");
  fs::create_symlink(dir / "outside" / "t.gguf", a / "org" / "l.gguf");
  // One index with a hostile or awkward entry of each sort: two that leave the root, two ids for
  // one file, one that is a link, and a plain one for the busy checks.
  index(root_a(), entry("up", "../x.gguf") + "," + entry("abs", (dir / "x.gguf").string()) + "," +
                      entry("s1", "s.gguf") + "," + entry("s2", "s.gguf") + "," + entry("link", "org/l.gguf") + "," +
                      entry("busy", "busy.gguf"));
  // The index bytes are kept so the end of the test can prove that no refusal rewrote it, even
  // with equal content in another layout.
  const std::string before = test::read_file(a / "index.json");
  // s1 is refused because s2 names the same file, whose removal would break the other entry. The
  // link is refused rather than followed or unlinked.
  const struct {
    const char* id;
    std::string answer;
  } rows[] = {
      {"up", "Identifiant de modèle refusé."},
      {"abs", "Identifiant de modèle refusé."},
      {"s1", std::string(models::kDeleteShared)},
      {"link", "lien ou jonction : suppression refusée"},
      {"nothing", std::string(models::kDeleteAmbiguous)},
  };
  for (const auto& row : rows) EXPECT_EQ(model_store_delete(row.id, std::nullopt).message(), row.answer) << row.id;

  // Connects the delete to the download state, so the flag set next is seen.
  models::install_store_neighbours({models::model_download_idle, {}});
  models::download_running().store(true);
  EXPECT_EQ(model_store_delete("busy", std::nullopt).message(), models::kDeleteBusy);
  // Cleared before the move check, so that the second busy answer can come only from the move. The
  // flag is global and would also reach later tests.
  models::download_running().store(false);
  {
    // Marks a storage move as running for the lifetime of this object; the closing brace ends it.
    models::StorageMoveScope move;
    EXPECT_EQ(model_store_delete("busy", std::nullopt).message(), models::kDeleteBusy);
  }
  EXPECT_EQ(test::read_file(a / "index.json"), before);
  EXPECT_EQ(test::read_file(dir / "x.gguf"), "outside, above the root");
  EXPECT_EQ(test::read_file(dir / "outside" / "t.gguf"), "link target");
  EXPECT_TRUE(fs::exists(a / "s.gguf"));
}

TEST_F(StoreDeletionTest, AServedModelOrItsProjectorStays) {
  const fs::path a = root_a();
  put(a / "m.gguf", test::gguf_bytes());
  put(a / "mmproj.gguf", test::gguf_bytes());
  put(a / "other.gguf", test::gguf_bytes());
  index(root_a(), entry("m", "m.gguf") + "," + entry("p", "mmproj.gguf") + "," + entry("o", "other.gguf"));
  // Ties the projector to the model, which is what lets a server on m.gguf hold mmproj.gguf as
  // well.
  ASSERT_TRUE(models::model_projector_associate(root_a() + "/m.gguf", root_a() + "/mmproj.gguf").ok());
  std::set<std::string> served{root_a() + "/m.gguf"};
  // The lookup captures the set by reference, so clearing the set later changes its answer without
  // a new installation. It must not be called once the test's locals are gone.
  models::install_store_neighbours(
      {{}, [&](std::string_view file) { return served.count(std::string(file)) > 0; }});
  EXPECT_EQ(model_store_delete("m", std::nullopt).message(), "Arrêtez le runtime local avant de retirer ce modèle.");
  // The served set holds just the model; the projector is refused through its association with it.
  EXPECT_EQ(model_store_delete("p", std::nullopt).message(), "Arrêtez le runtime local avant de retirer ce modèle.");
  EXPECT_TRUE(fs::exists(a / "m.gguf"));
  EXPECT_TRUE(fs::exists(a / "mmproj.gguf"));
  ASSERT_TRUE(model_store_delete("o", std::nullopt).ok()) << "a model nobody serves goes";
  // Nothing is served any more, so the same request for the projector now succeeds.
  served.clear();
  ASSERT_TRUE(model_store_delete("p", std::nullopt).ok());
  EXPECT_FALSE(fs::exists(a / "mmproj.gguf"));
}

TEST_F(StoreDeletionTest, ARefusedRemovalKeepsTheEntry) {
  const fs::path a = root_a();
  put(a / "m.gguf", "m");
  put(a / "m.gguf.part", "p");
  index(root_a(), entry("m", "m.gguf"));
  int calls = 0;
  models::StoreFileSeams seams;
  // Lets the first removal through to the real unlinkat and fails the second. errno is set by hand
  // because the refusal quotes its text.
  seams.unlink_at = [&](int folder, const char* name, int flags) {
    if (++calls == 2) {
      errno = EBUSY;
      return -1;
    }
    return ::unlinkat(folder, name, flags);
  };
  models::set_store_file_seams(seams);
  // The message names the file that could not be removed, here the partial one, since the model
  // goes first.
  EXPECT_EQ(model_store_delete("m", std::nullopt).message(),
            "Suppression incomplète : " + fs::canonical(a).string() + "/m.gguf.part. Device or resource busy. "
            "Relancez la vérification du stockage.");
  EXPECT_FALSE(fs::exists(a / "m.gguf")) << "what went before the failure stays gone";
  EXPECT_TRUE(fs::exists(a / "m.gguf.part"));
  // The entry outlives the failure, so the same id can be asked again. A model file that is
  // already gone does not prevent that.
  EXPECT_EQ(models::load_store_index(a).models.size(), 1u);
}

// The model's folder swapped for a link to an outside folder once the survey
// has looked: the removal lands on the surveyed file in its moved folder,
// the outside file of the same name stays, and pruning stops at the link.
TEST_F(StoreDeletionTest, ALinkSwappedInBeforeTheRemovalLeadsNowhereOutside) {
  const fs::path a = root_a();
  put(a / "org" / "m.gguf", "model");
  put(dir / "outside" / "m.gguf", "keep me");
  index(root_a(), entry("m", "org/m.gguf"));
  bool swapped = false;
  models::StoreFileSeams seams;
  // Runs between the survey and the removal, the moment at which a path looked up again would lead
  // somewhere else.
  seams.before_remove = [&] {
    // The swap happens on the first call alone; a second one would try to rename the link itself.
    if (std::exchange(swapped, true)) return;
    fs::rename(a / "org", a / "org-moved");
    fs::create_directory_symlink(dir / "outside", a / "org");
  };
  models::set_store_file_seams(seams);
  const auto report = model_store_delete("m", std::nullopt);
  ASSERT_TRUE(report.ok()) << report.message();
  // The file is removed inside the renamed folder, so the removal works on the folder found by the
  // survey and does not resolve org again.
  EXPECT_FALSE(fs::exists(a / "org-moved" / "m.gguf"));
  EXPECT_EQ(test::read_file(dir / "outside" / "m.gguf"), "keep me");
  EXPECT_TRUE(fs::is_directory(dir / "outside"));
  // The pruning must neither remove the link nor pass through it to the outside folder.
  EXPECT_TRUE(fs::is_symlink(a / "org"));
}

// A real server process in the runtime host's registry, asked through the
// lookup the program installs: its model and that model's projector stay
// while it lives, and go once it has ended.
TEST_F(StoreDeletionTest, ALiveServerInTheRegistryHoldsItsFiles) {
  const fs::path a = root_a();
  put(a / "m.gguf", test::gguf_bytes());
  put(a / "mmproj.gguf", test::gguf_bytes());
  index(root_a(), entry("m", "m.gguf") + "," + entry("p", "mmproj.gguf"));
  ASSERT_TRUE(models::model_projector_associate(root_a() + "/m.gguf", root_a() + "/mmproj.gguf").ok());
  // exec turns the shell into sleep itself, so ending the job leaves no child behind. The ten
  // minutes merely keep it alive through the checks.
  const fs::path server = put(dir / "bin" / "llama-server", "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(server, fs::perms::owner_all);
  auto job = spawn_server_process(server.string(), {"-m", root_a() + "//m.gguf"}, {}, {});
  ASSERT_TRUE(job.ok()) << job.message();
  {
    LocalInstance e;
    e.job = std::move(job).value();
    // Spaces and a doubled slash on purpose: the lookup has to normalise the recorded path before
    // comparing it with the store's.
    e.model_file = " " + root_a() + "//m.gguf ";
    e.instance_id = "inst-1";
    e.state = InstanceState::available;
    // The lock lasts to the end of this block, so it is released before the deletes below consult
    // the registry through the installed lookup.
    auto registry = lock_instance_registry();
    registry.entries().clear();
    // The entry is moved in, so the registry owns the job from here on and it must be reached
    // through the registry.
    registry_push(registry, std::move(e));
  }
  models::install_store_neighbours({models::model_download_idle, instance_holds_model_file});
  EXPECT_EQ(model_store_delete("m", std::nullopt).message(), "Arrêtez le runtime local avant de retirer ce modèle.");
  EXPECT_EQ(model_store_delete("p", std::nullopt).message(), "Arrêtez le runtime local avant de retirer ce modèle.");
  {
    auto registry = lock_instance_registry();
    // Ends the process but leaves its entry in place, so the deletes that follow succeed because
    // the server is dead, not because it was forgotten.
    job_terminate(registry.entries().front().job);
  }
  EXPECT_TRUE(model_store_delete("p", std::nullopt).ok()) << "an ended server holds nothing";
  EXPECT_TRUE(model_store_delete("m", std::nullopt).ok());
  // The registry is shared by the whole process; emptying it keeps the dead entry out of later
  // tests.
  lock_instance_registry().entries().clear();
}

}  // namespace
}  // namespace mvd
