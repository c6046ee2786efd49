// The GPU inventory over a stand-in NVIDIA library, a fixture DRM tree and
// real runtime packages whose Vulkan build is a script that lists devices.
// The Vulkan listing is kept once per process: each test that lists starts
// from a fresh process's GPU state, and the table's first case is the one
// with the Vulkan build, so that the listing it keeps is the fixture's.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "hardware/gpu_inventory.hpp"
#include "hardware/multi_gpu.hpp"
#include "hardware/gpu_use.hpp"
#include "hardware/gpu_state_reset.hpp"
#include "support/reset_around.hpp"
#include "platform/nvml.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "support/fake_sysfs.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::DrmCard;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// The odd lines try the parser's limits. CUDA0 is another backend's device, Vulkan1 to Vulkan2 mix
// a plain and a signed number, Vulkan3 has nothing before its bracket, and Vulkanx has no number.
// Vulkan0 ends in a carriage return, as a Windows build would print it. Three devices come out,
// numbered 0, 1 and 2, so adding a line here changes the counts in the tests below.
const std::string kListing =
    "ggml_vulkan: Found 3 Vulkan devices:\n"
    "Available devices:\n"
    "  CUDA0: NVIDIA GeForce RTX 4090 (24564 MiB, 23000 MiB free)\n"
    "  Vulkan0: NVIDIA GeForce GTX 1060 6GB (6144 MiB, 5120 MiB free)\r\n"
    "  Vulkan1: Quadro M4000 (8192 MiB, 8000 MiB free)\n"
    "  Vulkan+2: Quadro M5000 (8192 MiB, 8000 MiB free)\n"
    "  Vulkan3:   (no name)\n"
    "  Vulkanx: Broken\n";

// Counts how often the listing script ran, as a run leaves one line in the count file. A file that
// was not created gives 0, because the failed open makes the first getline false.
std::size_t lines_in(const fs::path& p) {
  std::ifstream in(p);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

// Packages, one folder each, and the lookup the program installs.
struct Packages {
  // Declared first because the initialisers of the other paths use it, and members are built in
  // declaration order. It is also destroyed last, after the destructor body has taken the lookup
  // out.
  test::TempDir dir;
  fs::path count = dir / "listing-runs";
  fs::path full = dir / "full", no_nvidia = dir / "no-nvidia", no_amd = dir / "no-amd", none = dir / "none";
  // The first flag of gpu_runtime_package stands for the CUDA build and the second for the Vulkan
  // build, as the expected reasons in the table bear out: NVIDIA cards are refused with "package"
  // under no_nvidia, AMD cards under no_amd. The folder `none` exists but stays empty.
  explicit Packages(bool hang = false) {
    // One script, with one count file, serves both packages that have a Vulkan build. A listing
    // started from either of them therefore adds to the same count.
    const auto script = test::device_listing_script(kListing, count, hang);
    test::gpu_runtime_package(full, true, true, script);
    test::gpu_runtime_package(no_nvidia, false, true, script);
    // Gets no script, having no Vulkan build, so nothing can list a device that would rescue an
    // NVIDIA card here.
    test::gpu_runtime_package(no_amd, true, false);
    fs::create_directories(none);
    install_runtime_package_lookup(managed_runtime_package_facts);
  }
  // The lookup belongs to the process, not to this object. Without this line a later test would
  // still resolve packages through the one installed here.
  ~Packages() { install_runtime_package_lookup({}); }
};

// One GPU as "id|vendor|name|vram|free|cc|driver|compatible|reason|backend|index".
std::string describe(const GpuInventory& inv) {
  // The head holds the driver text, its status and "split" or "-", closed by a semicolon. With no
  // library and no cards the whole text is "|unknown|-;". Unknown free memory is written as
  // "null", which keeps it apart from a reading of 0 bytes.
  std::string out = inv.driver_installed + "|" + inv.driver_status + "|" + (inv.single_model_split ? "split" : "-") + ";";
  for (const auto& g : inv.gpus)
    out += g.id + "|" + g.vendor + "|" + g.name + "|" + std::to_string(g.vram_bytes) + "|" +
           (g.vram_free_bytes ? std::to_string(*g.vram_free_bytes) : "null") + "|" + g.compute_capability + "|" +
           g.driver + "|" + (g.compatible ? "yes" : "no") + "|" + g.reason + "|" + g.backend + "|" +
           std::to_string(g.device_index) + ";";
  return out;
}

// Gives one device block for the fake library's script. The defaults appear in the expected rows
// as 8589934592 and 6442450944 bytes. A line such as "memory_fail" appended after a block applies
// to that block's device, so the order of concatenation matters.
std::string nvml_device(const std::string& name, int major, int minor, std::uint64_t total = 8 * kGiB,
                        std::uint64_t free = 6 * kGiB) {
  return "device " + name + "\ntotal " + std::to_string(total) + "\nfree " + std::to_string(free) + "\ncc " +
         std::to_string(major) + " " + std::to_string(minor) + "\n";
}

// Each row builds its own machine, package choice and library script, then compares the whole
// inventory as one text. The rows share one thing, the kept Vulkan listing, so moving a row to the
// front changes what the later ones can be rescued with.
TEST(GpuInventory, RulesOverLibraryAdaptersAndPackage) {
  const test::ResetAround fresh{test::reset_gpu_state};
  // Built after `fresh`, so it goes first at the end: the lookup is removed and the folders are
  // deleted before the GPU state is put back.
  Packages packages;
  test::TempDir scratch;
  const fs::path script = scratch / "nvml-script";
  // Vendors start at the margin and their devices are indented by a tab. The 1c03 name is spelled
  // "GTX-1060" here but "GTX 1060" in the Vulkan listing, so the rescue in the first row works
  // only if names are compared without punctuation.
  const std::string pci_ids =
      "10de  NVIDIA Corporation\n\t1c03  NVIDIA GeForce GTX-1060 6GB\n\t1b80  GeForce GTX 1080\n"
      "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n\t73bf  Navi 21\n\t73df  Navi 22\n"
      "8086  Intel Corporation\n\t9a49  TigerLake-LP GT2 [Iris Xe Graphics]\n";
  // Without a memory figure the card is reported with 0 bytes, not null. The AMD cards below carry
  // a figure, and 16 * kGiB comes back as 17179869184.
  const DrmCard nvidia_card{0, "0x10de", "0x1c03", "0xa1", std::nullopt, "0000:01:00.0"};
  const DrmCard amd_a{1, "0x1002", "0x73bf", "0xc1", 16 * kGiB, "0000:03:00.0"};
  const DrmCard amd_b{2, "0x1002", "0x73df", "0xc1", 12 * kGiB, "0000:04:00.0"};
  const DrmCard intel{3, "0x8086", "0x9a49", "0x01", std::nullopt, "0000:00:02.0"};
  // Nine is one more than the inventory keeps. These devices have 1 GiB in total and free, which
  // sets their figures apart from the 8 and 6 GiB defaults.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += nvml_device("GPU " + std::to_string(i), 8, 6, kGiB, kGiB);
  struct Case {
    const char* what;
    std::optional<std::string> nvml;  // none: no library at all
    // Cards of the DRM tree. An NVIDIA card here is reported when no library answers; once the
    // library lists GPUs it is left out, as in the capability row, where nvidia_card adds no third
    // entry.
    std::vector<DrmCard> cards;
    fs::path package;
    // The number in an id runs through the whole answer, with NVIDIA before AMD before Intel: the
    // cards {intel, amd_a} come back as amd-0 and intel-1. Library GPUs keep the library's own
    // position, so when devices 1 and 2 fail, the next one is still nvidia-3.
    std::string expected;
    // Last and defaulted, so that rows which use the complete fake library can leave it out.
    bool no_capability_symbol = false;
  };
  // The last field depends on the backend. For cuda it is the library's position; for vulkan it is
  // the number in the listing, so the Quadro M4000 is nvidia-0 yet has index 1, from "Vulkan1". A
  // refusal for "compute" can be lifted by a listed device of the same name. A refusal for
  // "package" is not: under no_nvidia the M4000 stays refused although the listing names it. A
  // negative capability part counts as 0, so -1 and 9 read as 0.9 and fail the 6.1 minimum.
  const Case cases[] = {
      {"no library, one NVIDIA card rescued through the Vulkan build", std::nullopt, {nvidia_card}, packages.full,
       "|unknown|-;nvidia-0|nvidia|NVIDIA GeForce GTX-1060 6GB|0|null|||yes||vulkan|0;"},
      {"the same card without the Vulkan build stays refused", std::nullopt, {nvidia_card, amd_a}, packages.no_amd,
       "|unknown|-;nvidia-0|nvidia|NVIDIA GeForce GTX-1060 6GB|0|null|||no|compute||0;"
       "amd-1|amd|Navi 21|17179869184|null|||no|package||0;"},
      {"without any package every card is refused", std::nullopt, {intel, amd_a}, packages.none,
       "|unknown|-;amd-0|amd|Navi 21|17179869184|null|||no|package||0;"
       "intel-1|intel|TigerLake-LP GT2 [Iris Xe Graphics]|0|null|||no|package||0;"},
      {"capability 6.0 is below the CUDA build, 6.1 passes; the library's card is not listed again",
       "driver 580.97\n" + nvml_device("Tesla P100", 6, 0) + nvml_device("GeForce GTX 1080", 6, 1), {nvidia_card},
       packages.full,
       "580.97|compatible|-;nvidia-0|nvidia|Tesla P100|8589934592|6442450944|6.0|580.97|no|compute||0;"
       "nvidia-1|nvidia|GeForce GTX 1080|8589934592|6442450944|6.1|580.97|yes||cuda|1;"},
      {"driver 576.88 is too old", "driver 576.88\n" + nvml_device("RTX A", 8, 6), {}, packages.full,
       "576.88|too_old|-;nvidia-0|nvidia|RTX A|8589934592|6442450944|8.6|576.88|no|driver||0;"},
      {"driver 580 is the minimum", "driver 580\n" + nvml_device("RTX A", 8, 6), {}, packages.full,
       "580|compatible|-;nvidia-0|nvidia|RTX A|8589934592|6442450944|8.6|580|yes||cuda|0;"},
      {"a driver text without digits is too old", "driver abc\n" + nvml_device("RTX A", 8, 6), {}, packages.full,
       "abc|too_old|-;nvidia-0|nvidia|RTX A|8589934592|6442450944|8.6|abc|no|driver||0;"},
      {"no driver text does not block", nvml_device("RTX A", 8, 6), {}, packages.full,
       "|unknown|-;nvidia-0|nvidia|RTX A|8589934592|6442450944|8.6||yes||cuda|0;"},
      {"a package without the CUDA build: refused for the package and not rescued",
       "driver 580.97\n" + nvml_device("Quadro M4000", 8, 6), {}, packages.no_nvidia,
       "580.97|compatible|-;nvidia-0|nvidia|Quadro M4000|8589934592|6442450944|8.6|580.97|no|package||0;"},
      {"two AMD cards after one library GPU", "driver 581.01\n" + nvml_device("RTX A", 8, 6), {amd_a, amd_b},
       packages.full,
       "581.01|compatible|-;nvidia-0|nvidia|RTX A|8589934592|6442450944|8.6|581.01|yes||cuda|0;"
       "amd-1|amd|Navi 21|17179869184|null|||yes||amd|0;amd-2|amd|Navi 22|12884901888|null|||yes||amd|0;"},
      {"nine library GPUs: the first eight", "driver 590\n" + nine, {}, packages.full,
       "590|compatible|-;"
       "nvidia-0|nvidia|GPU 0|1073741824|1073741824|8.6|590|yes||cuda|0;"
       "nvidia-1|nvidia|GPU 1|1073741824|1073741824|8.6|590|yes||cuda|1;"
       "nvidia-2|nvidia|GPU 2|1073741824|1073741824|8.6|590|yes||cuda|2;"
       "nvidia-3|nvidia|GPU 3|1073741824|1073741824|8.6|590|yes||cuda|3;"
       "nvidia-4|nvidia|GPU 4|1073741824|1073741824|8.6|590|yes||cuda|4;"
       "nvidia-5|nvidia|GPU 5|1073741824|1073741824|8.6|590|yes||cuda|5;"
       "nvidia-6|nvidia|GPU 6|1073741824|1073741824|8.6|590|yes||cuda|6;"
       "nvidia-7|nvidia|GPU 7|1073741824|1073741824|8.6|590|yes||cuda|7;"},
      {"failing calls: memory gives 0 and 0, no capability or handle leaves the GPU out, no name gives a number",
       "driver 590\n" + nvml_device("A", 8, 6) + "memory_fail\n" + nvml_device("B", 8, 6) + "cc_fail\n" +
           nvml_device("C", 8, 6) + "handle_fail\n" + nvml_device("D", -1, 9) + "name_fail\n",
       {}, packages.full,
       "590|compatible|-;nvidia-0|nvidia|A|0|0|8.6|590|yes||cuda|0;"
       "nvidia-3|nvidia|NVIDIA 3|8589934592|6442450944|0.9|590|no|compute||3;"},
      {"a library that does not start is no library", "init_fail\ndriver 590\n" + nvml_device("A", 8, 6), {},
       packages.full, "|unknown|-;"},
      {"a library without one of the calls is no library", "driver 590\n" + nvml_device("A", 8, 6), {},
       packages.full, "|unknown|-;", true},
      {"two rescued 8 GiB Vulkan GPUs take one model together",
       nvml_device("Quadro M4000", 5, 2) + nvml_device("Quadro M5000", 5, 2), {}, packages.full,
       "|unknown|split;nvidia-0|nvidia|Quadro M4000|8589934592|6442450944|5.2||yes||vulkan|1;"
       "nvidia-1|nvidia|Quadro M5000|8589934592|6442450944|5.2||yes||vulkan|2;"},
      {"one Vulkan GPU does not split", nvml_device("Quadro M4000", 5, 2), {}, packages.full,
       "|unknown|-;nvidia-0|nvidia|Quadro M4000|8589934592|6442450944|5.2||yes||vulkan|1;"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the cards of one row are not seen by the next.
    test::FakeSysfs machine;
    machine.write_share("misc/pci.ids", pci_ids);
    for (const auto& card : c.cards) machine.add_card(card);
    test::ScopedEnv env;
    // The scoped environment ends with the row, so a script path set for one row does not reach a
    // row that has no library.
    env.set("MVD_MANAGED_RUNTIME_DIR", c.package.string());
    if (c.nvml) {
      // The same file is rewritten for each row, so it must be written before the inventory is
      // collected.
      test::write_file(script, *c.nvml);
      env.set("FAKE_NVML_SCRIPT", script.string());
      // Set again on every row, because the seam is process-wide and would otherwise keep the
      // library of the row before.
      platform::set_nvml_library_for_tests(c.no_capability_symbol ? FAKE_NVML_NO_CAPABILITY_PATH : FAKE_NVML_PATH);
    } else {
      // Names a file that is not there, so that the load fails even on a machine with a real
      // NVIDIA driver.
      platform::set_nvml_library_for_tests((scratch / "no-such-library.so").string());
    }
    EXPECT_EQ(describe(collect_gpu_inventory()), c.expected) << c.what;
  }
  platform::set_nvml_library_for_tests("");
  // Checked after the loop, since one row alone could not tell a kept listing from a repeated one.
  // Many rows use a package with the script, yet the count must still be 1.
  EXPECT_EQ(lines_in(packages.count), 1u) << "the Vulkan build lists its devices once per process";
}

// A blank text is "unknown" and does not block a GPU, while a text with characters but no usable
// number is "too_old" and does. The number before the point decides: 576.88 fails against 580, and
// 580.00 meets it exactly.
TEST(GpuInventory, DriverStatusAndNameKeys) {
  const std::pair<const char*, const char*> drivers[] = {
      {"", "unknown"},          {"  \t", "unknown"},       {"576.88", "too_old"},  {"580", "compatible"},
      {"580.00", "compatible"}, {"580.97", "compatible"},  {"581", "compatible"},  {"abc", "too_old"},
      {"99999999999.600", "compatible"} /* the run that overflows is dropped: 600 */, {"r579 beta", "too_old"},
  };
  for (const auto& [text, want] : drivers) EXPECT_EQ(nvidia_driver_status(text), want) << text;
  EXPECT_EQ(alnum_lower_key("NVIDIA GeForce GTX-1060 6GB"), alnum_lower_key("nvidia geforce gtx 1060 6gb"));
  // The trademark sign is more than one byte in UTF-8, and none of them may remain in the key.
  // Spaces and the hyphen go as well.
  EXPECT_EQ(alnum_lower_key(" Radeon™ RX-7900 XTX "), "radeonrx7900xtx");
  // Both leading vendor words go, then "GeForce", along with the outer spaces. Removing the vendor
  // once would leave "NVIDIA" in the name.
  EXPECT_EQ(short_gpu_name("  NVIDIA NVIDIA GeForce RTX 3060 "), "RTX 3060");
  // Names end before the memory bracket, so neither the sizes nor the carriage return of the first
  // device may show. The comparison covers the order too, which follows the listing.
  EXPECT_EQ(parse_vulkan_device_lines(kListing),
            (std::vector<RuntimeVulkanDevice>{
                {0, "NVIDIA GeForce GTX 1060 6GB"}, {1, "Quadro M4000"}, {2, "Quadro M5000"}}));
}

// What the command answers when its job breaks down.
TEST(GpuInventory, FallbackRecord) {
  // single_model_split is true here, whereas a collection that works and finds no GPU answers
  // false, as NoGpuThroughTheTool shows. The two empty answers are therefore not interchangeable.
  EXPECT_EQ(codec::to_compact(fallback_gpu_inventory()),
            R"({"driver_installed":"","driver_minimum":"580","driver_recommended":"","driver_status":"unknown",)"
            R"("recommended_defined":false,"cuda_runtime":"12.4","runtime_version":"b10793","single_model_split":true,)"
            R"("gpus":[]})");
}

// Calls the rule directly with made-up devices, so no library, package or listing is involved and
// the byte limits can be hit exactly.
TEST(GpuInventory, SingleModelSplitEdges) {
  // Devices are compatible and on Vulkan unless a row says otherwise, so the rows differ in
  // memory, count and backend.
  const auto vk = [](std::uint64_t bytes, std::string backend = "vulkan") {
    GpuDevice d;
    d.compatible = true;
    d.backend = std::move(backend);
    d.vram_bytes = bytes;
    return d;
  };
  // 512 MiB, set aside on each GPU before its memory counts towards the model.
  const std::uint64_t margin = 512ull << 20;
  struct Case {
    const char* what;
    std::vector<GpuDevice> gpus;
    bool expected;
  };
  // With margin + 512 bytes, two GPUs have 512 usable bytes each, 1024 together, and pass. With
  // margin + 511 they have 1022 together and fail. The UINT64_MAX pair has a sum that does not fit
  // in 64 bits, so the rule must not rely on adding the raw figures.
  const Case cases[] = {
      {"two 8 GiB", {vk(8 * kGiB), vk(8 * kGiB)}, true},
      {"one", {vk(8 * kGiB)}, false},
      {"two CUDA", {vk(8 * kGiB, "cuda"), vk(8 * kGiB, "cuda")}, false},
      {"two of 0 bytes", {vk(0), vk(0)}, false},
      {"each exactly its share of 1024 plus the margin", {vk(margin + 512), vk(margin + 512)}, true},
      {"each one byte short", {vk(margin + 511), vk(margin + 511)}, false},
      {"the largest figures do not overflow", {vk(UINT64_MAX), vk(UINT64_MAX)}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(single_model_split(c.gpus), c.expected) << c.what;
}

// Starts from a state with no kept listing, so that the threads compete for the first run. Package
// folder, environment and machine are in place before the first thread starts and outlive the
// joins.
TEST(GpuInventory, VulkanListingRunsOnceForConcurrentFirstCallers) {
  const test::ResetAround fresh{test::reset_gpu_state};
  Packages packages;
  test::ScopedEnv env;
  env.set("MVD_MANAGED_RUNTIME_DIR", packages.full.string());
  test::FakeSysfs machine;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([] { (void)collect_gpu_inventory(); });
  // Joining before the checks makes the count final, and a std::thread destroyed while still
  // joinable would end the process.
  for (auto& t : callers) t.join();
  for (int i = 0; i < 3; ++i) (void)collect_gpu_inventory();
  EXPECT_EQ(runtime_vulkan_devices().size(), 3u);
  // Eight threaded calls, three later ones and runtime_vulkan_devices() give twelve chances to
  // start the script, and the count file must hold a single line.
  EXPECT_EQ(lines_in(packages.count), 1u);
}

TEST(GpuInventory, HangingListingIsCutOffAndKeptEmpty) {
  const test::ResetAround fresh{test::reset_gpu_state};
  // The script records its run and then hangs, so the run can be counted although it delivers no
  // listing.
  Packages packages(true);
  test::ScopedEnv env;
  env.set("MVD_MANAGED_RUNTIME_DIR", packages.full.string());
  test::FakeSysfs machine;
  machine.write_share("misc/pci.ids", "10de  NVIDIA Corporation\n\t1c03  NVIDIA GeForce GTX 1060 6GB\n");
  // The same device as in the first row of the table, where the listing rescues it. Here the name
  // would match as well, so the missing listing is what makes the difference.
  machine.add_card({0, "0x10de", "0x1c03", "0xa1", std::nullopt, "0000:01:00.0"});
  using Clock = std::chrono::steady_clock;
  // Measured on the steady clock, which a change of the system time does not move.
  auto start = Clock::now();
  auto first = collect_gpu_inventory();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the listing's 60 s were waited out";
  // The card itself must survive the failed listing. The assertion also guards the index below,
  // which would be out of range on an empty answer.
  ASSERT_EQ(first.gpus.size(), 1u);
  EXPECT_EQ(first.gpus[0].reason, "compute") << "no rescue without a listing";
  (void)collect_gpu_inventory();
  // Trying again after the failure would give 2 lines and make callers wait for the cut-off once
  // more.
  EXPECT_EQ(lines_in(packages.count), 1u) << "the empty listing is kept";
}

// The inventory joins the use table to its GPUs by id. The package folder is not created, which
// shows that the models are filled in without a runtime package.
TEST(GpuInventory, ActiveModelsFromTheUseTable) {
  const test::ResetAround fresh{test::reset_gpu_state};
  test::TempDir scratch;
  test::FakeSysfs machine;
  test::ScopedEnv env;
  env.set("MVD_MANAGED_RUNTIME_DIR", (scratch / "none").string());
  test::write_file(scratch / "script", nvml_device("A", 8, 6) + nvml_device("B", 8, 6));
  env.set("FAKE_NVML_SCRIPT", (scratch / "script").string());
  platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  // Both launches include nvidia-1, and the order of recording is the order expected in its
  // active_models.
  record_launch_gpus("/m/a.gguf", {"nvidia-0", "nvidia-1"});
  record_launch_gpus("/m/b.gguf", {"nvidia-1"});
  auto inv = collect_gpu_inventory();
  ASSERT_EQ(inv.gpus.size(), 2u);
  EXPECT_EQ(inv.gpus[0].active_models, (std::vector<std::string>{"/m/a.gguf"}));
  EXPECT_EQ(inv.gpus[1].active_models, (std::vector<std::string>{"/m/a.gguf", "/m/b.gguf"}));
  clear_model_gpus("/m/a.gguf");
  // Collected again because an inventory is a snapshot: the entries cleared from the table remain
  // in the one returned earlier.
  inv = collect_gpu_inventory();
  EXPECT_TRUE(inv.gpus[0].active_models.empty());
  EXPECT_EQ(inv.gpus[1].active_models, (std::vector<std::string>{"/m/b.gguf"}));
  platform::set_nvml_library_for_tests("");
}

// The whole answer through the real dispatcher, byte for byte.
TEST(GpuInventory, GoldenAnswerThroughTheTool) {
  // The answer comes from a child process with its own GPU state, so this test needs no reset
  // around it. The package folders must stay in place while the child runs.
  Packages packages;
  test::TempDir scratch;
  test::FakeSysfs machine;
  machine.write_share("misc/pci.ids", "1002  AMD\n\t73bf  Navi 21\n");
  machine.add_card({0, "0x1002", "0x73bf", "0xc1", 16 * kGiB, "0000:03:00.0"});
  // Quotes must come out escaped while the angle brackets stay as they are. The 24 and 20 GiB
  // figures appear as 25769803776 and 21474836480, written in full.
  test::write_file(scratch / "script", "driver 580.97\n" + nvml_device("NVIDIA <b>RTX</b> \"4090\"", 8, 9, 24 * kGiB, 20 * kGiB) +
                                           nvml_device("Quadro M4000", 5, 2));
  test::ScopedEnv env;
  // Set before the tool is started, because a child takes its environment at the start and does
  // not see later changes.
  env.set("MVD_MANAGED_RUNTIME_DIR", packages.full.string());
  env.set("FAKE_NVML_SCRIPT", (scratch / "script").string());
  test::LineProcess tool({MVD_IPC_TOOL, "--nvml-library", FAKE_NVML_PATH, "--sys-root", machine.sys().string(),
                          "--share-root", machine.share().string(), "--proc-root", machine.proc().string()});
  const auto line = tool.ask(R"({"id":1,"cmd":"gpu_inventory"})", 30000);
  ASSERT_TRUE(line.has_value());
  // One GPU per backend. The first has capability 8.9 and runs on cuda; the M4000 with 5.2 is
  // rescued to vulkan with listing index 1; the AMD card becomes amd-2 but has device_index 0. One
  // Vulkan GPU is not enough for a split, hence false.
  EXPECT_EQ(*line,
            R"({"id":1,"ok":true,"value":{"driver_installed":"580.97","driver_minimum":"580","driver_recommended":"",)"
            R"("driver_status":"compatible","recommended_defined":false,"cuda_runtime":"12.4","runtime_version":"b10793",)"
            R"("single_model_split":false,"gpus":[)"
            R"({"id":"nvidia-0","vendor":"nvidia","name":"NVIDIA <b>RTX</b> \"4090\"","vram_bytes":25769803776,)"
            R"("vram_free_bytes":21474836480,"compute_capability":"8.9","driver":"580.97","compatible":true,"reason":"",)"
            R"("backend":"cuda","device_index":0,"active_models":[]},)"
            R"({"id":"nvidia-1","vendor":"nvidia","name":"Quadro M4000","vram_bytes":8589934592,)"
            R"("vram_free_bytes":6442450944,"compute_capability":"5.2","driver":"580.97","compatible":true,"reason":"",)"
            R"("backend":"vulkan","device_index":1,"active_models":[]},)"
            R"({"id":"amd-2","vendor":"amd","name":"Navi 21","vram_bytes":17179869184,"vram_free_bytes":null,)"
            R"("compute_capability":"","driver":"","compatible":true,"reason":"","backend":"amd","device_index":0,)"
            R"("active_models":[]}]}})");
}

// The smallest answer: no library, no cards and no package. It is still a success with an empty
// list, not an error.
TEST(GpuInventory, NoGpuThroughTheTool) {
  test::TempDir scratch;
  test::FakeSysfs machine;
  test::ScopedEnv env;
  env.set("MVD_MANAGED_RUNTIME_DIR", (scratch / "none").string());
  test::LineProcess tool({MVD_IPC_TOOL, "--nvml-library", (scratch / "absent.so").string(), "--sys-root",
                          machine.sys().string()});
  const auto line = tool.ask(R"({"id":1,"cmd":"gpu_inventory"})", 30000);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line,
            R"({"id":1,"ok":true,"value":{"driver_installed":"","driver_minimum":"580","driver_recommended":"",)"
            R"("driver_status":"unknown","recommended_defined":false,"cuda_runtime":"12.4","runtime_version":"b10793",)"
            R"("single_model_split":false,"gpus":[]}})");
}

}  // namespace
}  // namespace mvd
