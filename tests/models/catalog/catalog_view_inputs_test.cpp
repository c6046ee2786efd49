// The catalog view's inputs from stand-in services, then from the real ones:
// this machine's memory and store root, and the GPU inventory over the
// stand-in NVIDIA library with a real runtime package.
#include "models/catalog/catalog_view_inputs.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>

#include "platform/nvml.hpp"
#include "platform/system_memory.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "support/fake_sysfs.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
// Checks how the answers of separate services become the inputs of the catalog view. Most tests
// take empty_sources(), replace the callbacks they care about and pass the result to a gather
// function. The capability hints are gathered first and then handed to gather_local_model_files,
// which joins them with the store's list. The last two tests pass no sources, so the real ones
// run, steered by environment variables, the NVML library path and the runtime package lookup.
// Those last two settings hold for the whole process and are put back at the end of each test.
constexpr std::uint64_t kGiB = 1073741824;

GpuDevice gpu(std::string id, std::string vendor, std::uint64_t vram, bool compatible = true) {
  GpuDevice g;
  g.id = std::move(id);
  g.vendor = std::move(vendor);
  // Built from g.id because the parameter id has been moved from by now.
  g.name = "card " + g.id;
  g.vram_bytes = vram;
  g.compatible = compatible;
  return g;
}

// The four flags are all bool, so the compiler does not notice a swap: the order is chat, front,
// coding agent, vision.
RoleCapabilityState role(std::string name, std::string model, std::string state, bool chat, bool front, bool agent,
                         bool vision) {
  RoleCapabilityState s;
  s.role = std::move(name);
  s.model_id = std::move(model);
  s.state = std::move(state);
  s.chat = chat;
  s.usable_as_front = front;
  s.usable_as_coding_agent = agent;
  s.vision = vision;
  return s;
}

// Stand-ins that give nothing; each test fills what it looks at.
CatalogViewSources empty_sources() {
  CatalogViewSources s;
  // Memory is the exception among the empty answers: three different figures, so that a test can
  // tell total, available and page file apart when they are copied.
  s.machine_profile = [] {
    MachineProfile p;
    p.total_ram_bytes = 16 * kGiB;
    p.available_ram_bytes = 12 * kGiB;
    p.pagefile_total_bytes = 4 * kGiB;
    return p;
  };
  s.gpu_devices = [] { return std::vector<GpuDevice>{}; };
  s.runtime_backends = [] { return std::vector<std::string>{}; };
  s.store_root = [] { return fs::path(); };
  s.disk_free = [](const fs::path&) { return platform::DiskFree{}; };
  s.store_list = [] { return std::vector<models::StoredModelView>{}; };
  // Reading the roles fails by default, so tests that do not replace this also show that the
  // gathering carries on without them.
  s.role_states = []() -> Result<RoleCapabilityStatus> { return Error("no settings"); };
  s.capability_cache = [] { return std::vector<CapabilitySummary>{}; };
  return s;
}

// A card is usable when it is compatible and its vendor is the one chosen for the label, and that
// vendor needs a runtime backend. With "nvidia wins over amd" the 16 GiB AMD card becomes unusable
// once nvidia is chosen, so the largest usable memory is 6 GiB. The vendor compares by exact case:
// "NVIDIA" does not match and the label stays "cpu".
TEST(CatalogViewInputs, GpuVendorLabelAndUsableGpus) {
  const struct {
    const char* name;
    std::vector<GpuDevice> gpus;
    std::vector<std::string> backends;
    std::string label;
    std::vector<bool> usable;
    std::uint64_t largest;
  } cases[] = {
      {"nvidia without its backend", {gpu("nvidia-0", "nvidia", 8 * kGiB)}, {"cpu"}, "cpu", {false}, 0},
      {"two nvidia", {gpu("nvidia-0", "nvidia", 8 * kGiB), gpu("nvidia-1", "nvidia", 24 * kGiB)},
       {"cpu", "nvidia"}, "nvidia", {true, true}, 24 * kGiB},
      {"upper-case vendor", {gpu("nvidia-0", "NVIDIA", 8 * kGiB)}, {"cpu", "nvidia", "amd"}, "cpu", {false}, 0},
      {"incompatible nvidia, amd", {gpu("nvidia-0", "nvidia", 24 * kGiB, false), gpu("amd-1", "amd", 16 * kGiB)},
       {"cpu", "nvidia", "amd"}, "amd", {false, true}, 16 * kGiB},
      {"nvidia wins over amd", {gpu("amd-0", "amd", 16 * kGiB), gpu("nvidia-1", "nvidia", 6 * kGiB)},
       {"nvidia", "amd"}, "nvidia", {false, true}, 6 * kGiB},
      {"intel only", {gpu("intel-0", "intel", 2 * kGiB)}, {"cpu", "nvidia", "amd"}, "cpu", {false}, 0},
      {"no GPU", {}, {"nvidia"}, "cpu", {}, 0},
  };
  for (const auto& c : cases) {
    CatalogViewSources s = empty_sources();
    s.gpu_devices = [&] { return c.gpus; };
    s.runtime_backends = [&] { return c.backends; };
    const auto in = gather_catalog_view_inputs(s);
    EXPECT_EQ(in.machine.gpu_vendor_label, c.label) << c.name;
    // Unusable cards remain in the list in their original order, so the sizes must agree before
    // the loop indexes both.
    ASSERT_EQ(in.machine.gpus.size(), c.usable.size()) << c.name;
    for (std::size_t i = 0; i < c.usable.size(); ++i) {
      EXPECT_EQ(in.machine.gpus[i].usable, c.usable[i]) << c.name << " " << i;
      EXPECT_EQ(in.machine.gpus[i].id, c.gpus[i].id);
      EXPECT_EQ(in.machine.gpus[i].name, c.gpus[i].name);
      EXPECT_EQ(in.machine.gpus[i].vram_bytes, c.gpus[i].vram_bytes);
    }
    // Counts usable cards only: in the row with an incompatible 24 GiB card, the 16 GiB of the AMD
    // card is the answer, and 0 stands for no usable card.
    EXPECT_EQ(in.machine.largest_usable_vram_bytes, c.largest) << c.name;
    EXPECT_EQ(in.machine.total_ram_bytes, 16 * kGiB);
    EXPECT_EQ(in.machine.available_ram_bytes, 12 * kGiB);
    EXPECT_EQ(in.machine.pagefile_bytes, 4 * kGiB);
  }
}

TEST(CatalogViewInputs, FreeDiskOfTheStoreRoot) {
  CatalogViewSources s = empty_sources();
  fs::path asked;
  s.disk_free = [&](const fs::path& p) {
    // Records the path handed to the query, to show below that the free space is asked for the
    // store root itself.
    asked = p;
    return platform::DiskFree{true, 123456789};
  };
  auto in = gather_catalog_view_inputs(s);
  EXPECT_EQ(in.machine.free_disk_bytes, 0u) << "no root";
  EXPECT_EQ(in.storage_root, "");
  EXPECT_TRUE(asked.empty());

  // The accented letter shows that the path reaches both the query and storage_root unchanged.
  s.store_root = [] { return fs::path("/srv/modèles"); };
  in = gather_catalog_view_inputs(s);
  EXPECT_EQ(asked, fs::path("/srv/modèles"));
  EXPECT_EQ(in.machine.free_disk_bytes, 123456789u);
  EXPECT_EQ(in.storage_root, "/srv/modèles");

  // The first member tells whether the query worked. When it is false the 999 beside it must be
  // ignored, and the free space reads as 0.
  s.disk_free = [](const fs::path&) { return platform::DiskFree{false, 999}; };
  EXPECT_EQ(gather_catalog_view_inputs(s).machine.free_disk_bytes, 0u) << "a failed query";
}

TEST(CatalogViewInputs, InstalledFilesCarryTheStoreRepository) {
  CatalogViewSources s = empty_sources();
  s.store_list = [] {
    return std::vector<models::StoredModelView>{
        {"1", "org/A-GGUF", "sub/dir\\A-Q4_K_M.gguf", 10, "/s/org/A-Q4_K_M.gguf", std::nullopt},
        {"2", "local", "plain.gguf", 20, "/s/plain.gguf", std::nullopt},
        {"3", "org/B", "sub/", 30, "/s/odd", std::nullopt},
    };
  };
  const auto in = gather_catalog_view_inputs(s);
  EXPECT_EQ(in.installed, (std::vector<InstalledFile>{{"A-Q4_K_M.gguf", "/s/org/A-Q4_K_M.gguf", "org/A-GGUF"},
                                                      {"plain.gguf", "/s/plain.gguf", "local"},
                                                      {"", "/s/odd", "org/B"}}));
}

// Each role slot gives at most one entry, in the order front, coding, vision, fast. Front and fast
// both record "front" and need state "ready", chat and the front flag; coding records "agent" and
// needs "ready" but no chat, as the third case shows. A blank model id gives nothing. Entries are
// not merged, so one model in four slots appears four times.
TEST(CatalogViewInputs, ObservedRoles) {
  const struct {
    const char* name;
    RoleCapabilityStatus states;
    std::vector<ObservedRoleEntry> roles;
  } cases[] = {
      {"fast records front beside another front model",
       {role("front", "/m/big.gguf", "ready", true, true, false, false),
        role("coding", "/m/coder.gguf", "ready", true, false, true, false),
        role("vision", "", "ready", true, true, false, true),
        role("fast", "/m/small.gguf", "ready", true, true, false, false)},
       {{"/m/big.gguf", {"front"}}, {"/m/coder.gguf", {"agent"}}, {"/m/small.gguf", {"front"}}}},
      {"not ready, no chat, blank ids",
       {role("front", "/m/big.gguf", "incompatible", true, true, true, true),
        role("coding", "/m/coder.gguf", "unprobed", true, true, true, true),
        role("vision", " \t", "ready", true, true, true, true),
        role("fast", "/m/small.gguf", "ready", false, true, true, true)},
       {}},
      {"the same model twice",
       {role("front", "m", "ready", true, true, false, false), role("coding", "m", "ready", false, false, true, false),
        role("vision", "m", "incompatible", false, false, false, true),
        role("fast", "m", "ready", true, true, false, false)},
       {{"m", {"front"}}, {"m", {"agent"}}, {"m", {"vision"}}, {"m", {"front"}}}},
  };
  for (const auto& c : cases) {
    CatalogViewSources s = empty_sources();
    // The callback refers to the current row, which is fine because the sources do not outlive
    // this pass of the loop.
    s.role_states = [&]() -> Result<RoleCapabilityStatus> { return c.states; };
    EXPECT_EQ(gather_catalog_view_inputs(s).observed_roles, c.roles) << c.name;
  }
  // An unreadable state: no roles.
  EXPECT_TRUE(gather_catalog_view_inputs(empty_sources()).observed_roles.empty());
}

// Vision follows a looser rule than the other roles: the flag is enough unless the state is
// exactly "unavailable" or "unprobed". The comparison minds case, so "Unavailable" still counts as
// proven, and so does an empty state.
TEST(CatalogViewInputs, VisionProvenInEveryStateButTwo) {
  const struct {
    const char* state;
    bool flag;
    bool proven;
  } cases[] = {{"ready", true, true},         {"incompatible", true, true}, {"Unavailable", true, true},
               {"unavailable", true, false},  {"unprobed", true, false},    {"ready", false, false},
               {"", true, true}};
  for (const auto& c : cases) {
    RoleCapabilityStatus states;
    // Chat, front and agent are all false, so vision has to stand without them. The other three
    // slots keep their defaults and must add no entry.
    states.vision = role("vision", "/m/v.gguf", c.state, false, false, false, c.flag);
    const auto roles = observed_roles_from(states);
    EXPECT_EQ(roles.size(), c.proven ? 1u : 0u) << c.state << " " << c.flag;
    // The size check above does not stop the test when it fails, so the index needs its own guard.
    if (c.proven && !roles.empty()) {
      EXPECT_EQ(roles[0], (ObservedRoleEntry{"/m/v.gguf", {"vision"}}));
    }
  }
}

// Works in two stages. All eight capability records become hints in the same order, including ids
// that name no file. Then gather_local_model_files lists the stored model first and adds the hints
// that point to a non-empty regular file, skipping names already listed, whatever their case.
TEST(CatalogViewInputs, HintsAndLocalModelFiles) {
  test::TempDir dir;
  test::write_file(dir / "Qwen-Q4_K_M.gguf", "stored");
  // Differs from the stored model only in case and folder, so it counts as the same file name and
  // is left out.
  test::write_file(dir / "elsewhere" / "QWEN-q4_k_m.GGUF", "same name, other case");
  test::write_file(dir / "extra-Q8_0.gguf", "extra bytes");
  test::write_file(dir / "empty.gguf", "");
  fs::create_directories(dir / "folder.gguf");
  // A link is followed: it is listed under its own name with the size of its target, the 11 bytes
  // of "extra bytes".
  fs::create_symlink(dir / "extra-Q8_0.gguf", dir / "link-Q8_0.gguf");
  const std::string stored_path = (dir / "Qwen-Q4_K_M.gguf").string();

  CatalogViewSources s = empty_sources();
  s.store_list = [&] {
    return std::vector<models::StoredModelView>{{"1", "org/Qwen-GGUF", "Qwen-Q4_K_M.gguf", 6, stored_path, "ab"}};
  };
  // Takes the flags in the order front, agent, vision, tools, the same order in which
  // CapabilityHint lists them below.
  const auto summary = [](std::string id, bool front, bool agent, bool vision, bool tools) {
    CapabilitySummary c;
    c.model_id = std::move(id);
    c.usable_as_front = front;
    c.usable_as_coding_agent = agent;
    c.vision = vision;
    c.tools = tools;
    c.probe_version = 7;
    return c;
  };
  s.capability_cache = [&] {
    return std::vector<CapabilitySummary>{
        summary((dir / "elsewhere" / "QWEN-q4_k_m.GGUF").string(), true, false, false, true),
        summary("qwen2.5:7b", true, true, false, true),
        summary((dir / "extra-Q8_0.gguf").string(), false, true, true, false),
        summary((dir / "empty.gguf").string(), true, true, true, true),
        summary((dir / "folder.gguf").string(), true, true, true, true),
        summary((dir / "gone.gguf").string(), true, true, true, true),
        summary((dir / "link-Q8_0.gguf").string(), true, false, false, false),
        summary((dir / "EXTRA-q8_0.gguf").string(), true, false, false, false),
    };
  };
  const auto hints = gather_capability_hints(s);
  // Nothing is filtered at this stage: the model tag, the empty file, the folder and the missing
  // path each still have a hint.
  ASSERT_EQ(hints.size(), 8u);
  EXPECT_EQ(hints[0], (CapabilityHint{(dir / "elsewhere" / "QWEN-q4_k_m.GGUF").string(), true, false, false, true}));
  EXPECT_EQ(hints[2], (CapabilityHint{(dir / "extra-Q8_0.gguf").string(), false, true, true, false}));

  const auto files = gather_local_model_files(hints, s);
  // Only the stored model carries a repository; files known just from a hint have an empty one.
  // Five of the eight hints drop out besides the stored file's double: a tag that is no path, an
  // empty file, a folder, a missing file and a second spelling of "extra-Q8_0.gguf".
  EXPECT_EQ(files, (std::vector<LocalModelFile>{
                       {"Qwen-Q4_K_M.gguf", stored_path, "org/Qwen-GGUF", 6},
                       {"extra-Q8_0.gguf", (dir / "extra-Q8_0.gguf").string(), "", 11},
                       {"link-Q8_0.gguf", (dir / "link-Q8_0.gguf").string(), "", 11},
                   }));
}

// This machine: its memory, no usable GPU (the stand-in library is absent
// and no runtime package is found), a scratch store root.
TEST(CatalogViewInputs, RealSourcesOnThisMachine) {
  test::TempDir data;
  test::ScopedEnv env;
  // Store and runtime folders are pointed into the scratch folder so that models or runtimes
  // installed on this machine cannot change the result.
  env.set("MVD_MODEL_STORE", (data / "store").string());
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "no-runtime").string());
  fs::create_directories(data / "store");
  platform::set_nvml_library_for_tests((data / "no-nvml.so").string());
  install_runtime_package_lookup(managed_runtime_package_facts);

  const auto statvfs_free = [&]() -> std::uint64_t {
    struct ::statvfs v {};
    if (::statvfs((data / "store").c_str(), &v) != 0) return 0;
    // Available blocks times fragment size is the space open to ordinary users, without the blocks
    // reserved for root. The cast comes first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
  };
  // Other processes write on the same volume: the gathered figure lies
  // between the volume's readings around the gathering.
  CatalogViewInputs in;
  bool steady = false;
  // One pass settles it when the gathered figure lies between the two readings: 100 before and 90
  // after accept a 95. A file written and deleted in between can push the figure outside, so up to
  // 20 tries are made before the test fails.
  for (int attempt = 0; attempt < 20 && !steady; ++attempt) {
    const auto before = statvfs_free();
    in = gather_catalog_view_inputs();
    const auto after = statvfs_free();
    steady = std::min(before, after) <= in.machine.free_disk_bytes && in.machine.free_disk_bytes <= std::max(before, after);
  }
  EXPECT_TRUE(steady) << "free bytes " << in.machine.free_disk_bytes << ", statvfs " << statvfs_free();
  EXPECT_GT(in.machine.free_disk_bytes, 0u);
  EXPECT_EQ(in.storage_root, (data / "store").string());

  // Read again after the gathering. Totals hold still and are compared exactly, while available
  // memory moves between two readings and is only held to a range.
  const auto memory = platform::read_system_memory();
  EXPECT_EQ(in.machine.total_ram_bytes, memory.total);
  EXPECT_EQ(in.machine.pagefile_bytes, memory.swap_total);
  EXPECT_GT(in.machine.available_ram_bytes, 0u);
  EXPECT_LE(in.machine.available_ram_bytes, memory.total);
  // Without NVML and a runtime package nothing is usable; the DRM cards of
  // the machine, when it has any, are listed as the inventory lists them.
  EXPECT_EQ(in.machine.gpu_vendor_label, "cpu");
  // The number of cards depends on the machine, so the inventory itself is the reference, and the
  // loop may well run zero times.
  const auto inventory = collect_gpu_inventory().gpus;
  ASSERT_EQ(in.machine.gpus.size(), inventory.size());
  for (std::size_t i = 0; i < inventory.size(); ++i) {
    EXPECT_EQ(in.machine.gpus[i].id, inventory[i].id);
    EXPECT_FALSE(in.machine.gpus[i].usable);
  }
  EXPECT_EQ(in.machine.largest_usable_vram_bytes, 0u);
  EXPECT_TRUE(in.installed.empty());
  // A fresh data folder: no role proven, no capability record.
  EXPECT_TRUE(in.observed_roles.empty());
  EXPECT_TRUE(gather_capability_hints().empty());
  EXPECT_TRUE(gather_local_model_files({}).empty());

  // Puts the library path and the lookup back, as tests that run later in the same process would
  // otherwise still see them.
  platform::set_nvml_library_for_tests("");
  install_runtime_package_lookup({});
}

// The real inventory over the stand-in NVIDIA library and a runtime package
// with the CUDA build: NVML's names unchanged, "nvidia-<index>" ids.
TEST(CatalogViewInputs, RealInventoryOverTheStandInLibrary) {
  test::TempDir data;
  test::FakeSysfs machine;
  test::ScopedEnv env;
  // The figures are in kB: 16777216 is 16 GiB, 8388608 is 8 GiB and 2097152 is 2 GiB. The swap
  // total is what comes back as pagefile_bytes.
  machine.write_proc("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 2097152 kB\n");
  data.write("nvml-script", "driver 580.97\ndevice NVIDIA GeForce <RTX> 3060\ntotal " + std::to_string(12ull * kGiB) +
                                "\ncc 8 6\ndevice Quadro P5000\ntotal " + std::to_string(16ull * kGiB) + "\ncc 6 0\n");
  env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
  test::gpu_runtime_package(data / "runtime-cuda", true, false);
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "runtime-cuda").string());
  env.set("MVD_MODEL_STORE", (data / "store").string());
  // Library, script, runtime folder and lookup all have to be in place before the gathering below,
  // which reads them through the default sources.
  platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  install_runtime_package_lookup(managed_runtime_package_facts);

  const auto in = gather_catalog_view_inputs();
  EXPECT_EQ(in.machine.gpu_vendor_label, "nvidia");
  ASSERT_EQ(in.machine.gpus.size(), 2u);
  EXPECT_EQ(in.machine.gpus[0], (GpuFact{"nvidia-0", "NVIDIA GeForce <RTX> 3060", "nvidia", 12 * kGiB, true}));
  EXPECT_EQ(in.machine.gpus[1], (GpuFact{"nvidia-1", "Quadro P5000", "nvidia", 16 * kGiB, false}));
  // The second card is larger with 16 GiB but not usable, so the 12 GiB of the first one is the
  // answer.
  EXPECT_EQ(in.machine.largest_usable_vram_bytes, 12 * kGiB);
  EXPECT_EQ(in.machine.total_ram_bytes, 16 * kGiB);
  EXPECT_EQ(in.machine.available_ram_bytes, 8 * kGiB);
  EXPECT_EQ(in.machine.pagefile_bytes, 2 * kGiB);

  platform::set_nvml_library_for_tests("");
  install_runtime_package_lookup({});
}

}  // namespace
}  // namespace mvd
