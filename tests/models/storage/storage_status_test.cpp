// The storage page's status and folder preparation on real scratch trees,
// with described mounts and block devices for the drive warnings.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "models/storage/storage_status.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/disk_space.hpp"
#include "runtime/managed_runtime.hpp"
#include "store_fixture.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Fixture for the status and preparation tests. It replaces the free-space reader and, in one
// test, the system roots; both are process-wide hooks, so TearDown puts them back before the base
// fixture cleans up.
class StorageStatusTest : public test::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A fixed answer for every path, so free_bytes can be compared exactly whatever disk the tests
    // run on.
    platform::set_disk_free_reader([](const fs::path&) { return std::optional<std::uint64_t>(5'000'000'000); });
  }
  void TearDown() override {
    platform::set_disk_free_reader({});
    // Harmless for tests that never set the roots; for the drive test it drops the described proc
    // and sys trees, which would otherwise steer later tests.
    models::set_storage_system_roots({}, {});
    StoreFixture::TearDown();
  }
  void write_config(const std::string& json) { test::write_file(dir / "data" / "storage-locations.json", json); }
  // Finds a category by name and returns a reference into the given vector. An unknown name
  // records a failure and falls back to the first element, so the vector must not be empty. With a
  // temporary vector the reference holds just until the end of the full expression, which is
  // enough inside one EXPECT_EQ.
  const models::StorageCategoryStatus& entry(const std::vector<models::StorageCategoryStatus>& all,
                                             const std::string& category) {
    for (const auto& e : all)
      if (e.category == category) return e;
    ADD_FAILURE() << "no " << category;
    return all.front();
  }
};

TEST_F(StorageStatusTest, SixCategoriesWithVisionFollowingTheModels) {
  const std::string models = (dir / "M").string();
  put(dir / "M" / "a.gguf", std::string(100, 'a'));
  // One model root, vision tied to it, and a cache root that has not been created; no vision root
  // of its own is given.
  write_config(R"({"schema":1,"model_preferred":")" + models + R"(","model_roots":[")" + models +
               R"("],"vision_follows_models":true,"cache_root":")" + cache() + R"("})");
  const auto status = models::storage_status();
  std::vector<std::string> order;
  for (const auto& c : status.categories) order.push_back(c.category);
  // The vector comparison fixes the order of the categories as well as their names.
  EXPECT_EQ(order, (std::vector<std::string>{"models", "vision", "runtime", "cache", "configurations", "logs"}));
  const auto& m = entry(status.categories, "models");
  const auto& v = entry(status.categories, "vision");
  EXPECT_TRUE(m.exists);
  EXPECT_EQ(m.path, models);
  EXPECT_EQ(m.used_bytes, 100u);
  EXPECT_EQ(m.roots, std::vector<std::string>{models});
  EXPECT_TRUE(v.follows_models);
  // A vision entry that follows the models has no configured path or roots of its own, yet its
  // canonical place, used bytes and free bytes are those of the models entry.
  EXPECT_EQ(v.path, "");
  EXPECT_EQ(v.canonical, m.canonical);
  EXPECT_EQ(v.used_bytes, m.used_bytes);
  EXPECT_EQ(v.free_bytes, m.free_bytes);
  EXPECT_TRUE(v.roots.empty());
  const auto& c = entry(status.categories, "cache");
  EXPECT_FALSE(c.exists);  // not made yet
  EXPECT_EQ(c.canonical, cache());
  // A folder that does not exist yet still reports free space, so the page can show it before the
  // first use.
  EXPECT_EQ(c.free_bytes, std::optional<std::uint64_t>(5'000'000'000));
  EXPECT_EQ(entry(status.categories, "configurations").path, (dir / "data").string());
  // Serialised form as the page receives it: with no move under way, the migration block must be
  // present and inactive.
  const std::string json = codec::to_compact(status);
  EXPECT_NE(json.find(R"("migration":{"active":false)"), std::string::npos) << json;
}

TEST_F(StorageStatusTest, RuntimeLocationIsTheFirstFolderWithAManifest) {
  const fs::path runtime = dir / "rt";
  put(runtime / "runtime-manifest.json", R"({"executable":"bin/llama-server"})");
  env.set("MVD_MANAGED_RUNTIME_DIR", runtime.string());
  // The fourth hook supplies the folders to search for a runtime. It is installed after the
  // environment variable is set, and the lookup then finds the manifest in that folder.
  models::install_store_neighbours({{}, {}, {}, managed_runtime_search_dirs});
  EXPECT_EQ(entry(models::build_category_statuses(), "runtime").path, runtime.string());
  // The folder itself stays, now empty. Without its manifest it no longer counts, and the answer
  // falls back to runtime under the data folder.
  fs::remove(runtime / "runtime-manifest.json");
  EXPECT_EQ(entry(models::build_category_statuses(), "runtime").path, (dir / "data" / "runtime").string());
}

TEST_F(StorageStatusTest, UsedBytesSkipLinksAndDepthsBelowThirtyTwo) {
  const fs::path root = dir / "M";
  put(root / "a.bin", std::string(100, 'a'));
  put(dir / "outside.bin", std::string(1000, 'o'));
  fs::create_symlink(dir / "outside.bin", root / "link.bin");
  // This link leads to the scratch directory that contains the root. Following it would count
  // outside.bin and come back to the same files again.
  fs::create_directory_symlink(dir.path(), root / "loop");
  fs::path deep = root;
  // Adds 31 folders, so a file placed in the last one is 32 path steps below the root, the deepest
  // level still counted.
  for (int i = 1; i < 32; ++i) deep /= "d";
  put(deep / "at32.bin", std::string(7, 'x'));         // 32 levels below the root
  put(deep / "d" / "at33.bin", std::string(11, 'y'));  // 33 levels below
  // 100 for a.bin plus 7 for at32.bin. The 1000 bytes behind the link and the 11 bytes one level
  // too deep are left out.
  EXPECT_EQ(models::path_size_bytes(root), 107u);
  // A link given as the starting path is not followed either, and a missing path measures zero
  // instead of failing.
  EXPECT_EQ(models::path_size_bytes(root / "link.bin"), 0u);
  EXPECT_EQ(models::path_size_bytes(dir / "missing"), 0u);
}

TEST_F(StorageStatusTest, ConfigurationBytesCountThreeBackupGenerations) {
  const fs::path data = dir / "data";
  put(data / "agent-presets.json", std::string(10, 'a'));
  put(data / "agent-presets.json.bak", std::string(20, 'b'));
  put(data / "agent-presets.json.bak.2", std::string(30, 'c'));
  put(data / "agent-presets.json.bak.3", std::string(40, 'd'));
  put(data / "agent-presets.json.bak.4", std::string(50, 'e'));
  // Its main file and first backup are absent, so this shows that each generation is counted on
  // its own.
  put(data / "saved-memories.json.bak.2", std::string(5, 'f'));
  put(data / "unrelated.json", std::string(60, 'g'));
  // 10 + 20 + 30 + 40 for the presets and their backups up to .bak.3, plus 5 for the memories
  // backup. The 50 bytes of .bak.4 and the 60 of the unrelated file stay out.
  EXPECT_EQ(models::configuration_files_bytes(data), 105u);
}

TEST_F(StorageStatusTest, DriveWarningsFromDescribedMountsAndDevices) {
  const fs::path proc = dir / "proc", sys = dir / "sys";
  const std::string base = dir.path().string();
  // The mount points must exist as real folders, with x inside, because two of them are later
  // prepared as storage folders.
  for (const char* m : {"usb", "share", "dvd", "disk", "card", "with space"}) fs::create_directories(dir / m / "x");
  // Lines in the kernel's mountinfo layout: the third field is the device number, the fifth the
  // mount point, and the file system type and source follow the lone dash. A space in a mount
  // point is written there as the octal escape \040, which has to be decoded for the last row to
  // match.
  test::write_file(proc / "self" / "mountinfo",
                   "21 1 259:2 / / rw - ext4 /dev/nvme0n1p2 rw\n"
                   "30 21 8:17 / " + base + "/usb rw,nosuid - vfat /dev/sdb1 rw\n"
                   "31 21 0:50 / " + base + "/share rw - nfs4 server:/export rw\n"
                   "32 21 11:0 / " + base + "/dvd ro - iso9660 /dev/sr0 ro\n"
                   "33 21 259:3 / " + base + "/disk rw - ext4 /dev/nvme0n1p3 rw\n"
                   "34 21 179:1 / " + base + "/card rw - ext4 /dev/mmcblk0p1 rw\n"
                   "35 21 0:51 / " + base + "/with\\040space rw - cifs //host/share rw\n");
  // Builds one partition the way sysfs lays it out: the partition file sits in the partition's own
  // folder, the removable flag in its parent disk's folder, and class/block holds a link to the
  // real device path. The code under test has to go through that link to reach the parent.
  const auto device = [&](const std::string& name, const fs::path& real, const char* removable) {
    fs::create_directories(real);
    test::write_file(real / "partition", "1\n");
    test::write_file(real.parent_path() / "removable", std::string(removable) + "\n");
    fs::create_directories(sys / "class" / "block");
    fs::create_directory_symlink(real, sys / "class" / "block" / name);
  };
  // The flag says 0 although the row below expects a warning, so the flag alone cannot decide. The
  // flash card is the opposite case: an ext4 file system whose flag is 1.
  device("sdb1", sys / "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host0/block/sdb/sdb1", "0");
  device("nvme0n1p3", sys / "devices/pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p3", "0");
  device("mmcblk0p1", sys / "devices/platform/mmc0/block/mmcblk0/mmcblk0p1", "1");
  models::set_storage_system_roots(proc, sys);
  struct Row {
    const char* where;
    const char* warning;
  };
  // The share row names a folder that does not exist yet, so the mount must be found from the path
  // alone. Network mounts count as removable, the optical disc is unusable, and the internal disk
  // gives no warning.
  const Row rows[] = {
      {"usb/x", "removable"},  {"share/x/not-yet", "removable"}, {"dvd/x", "unusable"},
      {"disk/x", ""},          {"card/x", "removable"},          {"with space/x", "removable"},
  };
  for (const auto& row : rows) EXPECT_EQ(models::drive_warning(dir / row.where), row.warning) << row.where;
  // An optical disc is refused as a storage folder.
  EXPECT_FALSE(models::prepare_managed_folder(dir / "dvd" / "x", "models"));
  // A removable drive is accepted, unlike the disc, and the warning travels with the result.
  auto usb = models::prepare_managed_folder(dir / "usb" / "x", "models");
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->warning, "removable");
}

TEST_F(StorageStatusTest, PreparationCreatesAndProvesTheManagedFolder) {
  const fs::path chosen = dir / "S" / "AI";
  // The spaces around the path are trimmed, and neither S nor AI exists yet, so the missing
  // parents are created too.
  auto made = models::storage_prepare("models", "  " + chosen.string() + " ");
  ASSERT_TRUE(made) << made.message();
  EXPECT_EQ(made->managed_path, (chosen / "Models").string());
  EXPECT_TRUE(fs::is_directory(chosen / "Models"));
  // The write test uses a probe file, which must be gone once the folder has proved writable.
  EXPECT_FALSE(fs::exists(chosen / "Models" / ".mvd-write-probe"));
  EXPECT_EQ(made->free_bytes, std::optional<std::uint64_t>(5'000'000'000));
  // The chosen folder already bears the managed name, compared without case, so it is used as it
  // is instead of becoming MODELS/Models.
  auto kept = models::storage_prepare("models", (chosen / "MODELS").string());
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->managed_path, (chosen / "MODELS").string());
  auto vision = models::storage_prepare("vision", chosen.string());
  ASSERT_TRUE(vision);
  EXPECT_EQ(vision->managed_path, (chosen / "Vision").string());
}

TEST_F(StorageStatusTest, PreparationRefusals) {
  fs::create_directory_symlink("/usr", dir / "to-usr");
  put(dir / "F" / "Models", "a file where the folder would go");
  // In turn: a relative path, a path with a parent step, system folders, the file system root, a
  // link that resolves into /usr, and a folder where a plain file occupies the managed name.
  const std::string refused[] = {"models",      "/x/../y", "/usr/share/x", "/etc", "/proc/self", "/", "",
                                 (dir / "to-usr" / "share").string(), (dir / "F").string()};
  for (const auto& path : refused) {
    auto r = models::storage_prepare("models", path);
    ASSERT_FALSE(r) << path;
    // All refusals share one answer; the streamed path tells which row failed.
    EXPECT_EQ(r.message(), "invalid") << path;
  }
  // The refusal has to come before any folder is created, not after a failed attempt.
  EXPECT_FALSE(fs::exists("/usr/share/x/Models"));
}

TEST_F(StorageStatusTest, PreparationAsksForAChoiceOnlyWhenDataWouldBeLeftBehind) {
  const fs::path current = dir / "Models";
  write_config(R"({"schema":1,"model_preferred":")" + current.string() + R"(","model_roots":[")" + current.string() +
               R"("],"cache_root":")" + cache() + R"("})");
  struct Row {
    const char* category;
    std::string chosen;
    bool fill;
    bool needs_choice;
    std::uint64_t required;
  };
  // A choice is needed just when the category's current root holds data and the new place differs:
  // 64 bytes of models moving to new. Choosing the current root reports the 64 bytes without a
  // question. The cache's 99 bytes of partial download neither require space nor ask.
  const Row rows[] = {
      {"models", (dir / "new").string(), false, false, 0},  // the current root is empty
      {"models", (dir / "new").string(), true, true, 64},
      {"models", current.string(), true, false, 64},  // the current root itself
      {"cache", (dir / "new").string(), true, false, 0},
  };
  for (const auto& row : rows) {
    // Starts every row with an empty current root, so a file left by a filled row cannot change
    // the next one's required bytes.
    fs::remove_all(current);
    fs::create_directories(current);
    fs::create_directories(cache());
    if (row.fill) {
      put(current / "m.gguf", std::string(64, 'm'));
      put(fs::path(cache()) / "x.part", std::string(99, 'p'));
    }
    auto r = models::storage_prepare(row.category, row.chosen);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(r->needs_choice, row.needs_choice) << row.category << " " << row.chosen;
    EXPECT_EQ(r->required_bytes, row.required) << row.category << " " << row.chosen;
  }
}

}  // namespace
}  // namespace mvd
