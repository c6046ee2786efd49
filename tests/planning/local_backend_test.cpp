// The back end verdict: the recommended, requested and effective back ends,
// the memory tiers, the GPU layers; and the settings page's status through
// mvd-ipc on a fixture machine, a runtime package and saved settings.
#include <gtest/gtest.h>

#include "peers/fake_nvidia_smi.hpp"
#include "planning/local_backend.hpp"
#include "support/fake_sysfs.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// The 64-bit suffix on the first factor keeps the whole product in 64 bits; sizes of 4 GiB and
// more would overflow a 32-bit type.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Takes available memory before total, while the profile it fills lists total first. Both have the
// same type, so swapping them would compile and quietly change the memory tier.
MachineProfile machine(std::vector<DxgiAdapter> adapters, std::uint64_t available, std::uint64_t total,
                       std::uint64_t swap) {
  return {"linux", "x86_64", std::move(adapters), total, available, swap};
}

TEST(LocalBackend, TheVerdictFollowsTheMachineTheBuildsAndTheSettings) {
  const DxgiAdapter nv8{8 * kGiB, "nvidia", "RTX 4060"};
  const DxgiAdapter nv6{6 * kGiB, "nvidia", "RTX 2060"};
  // No memory size, as opposed to zero: the verdict then cannot use the card's capacity and falls
  // back to the RAM tiers.
  const DxgiAdapter amd{std::nullopt, "amd", "AMD Radeon 780M"};
  const DxgiAdapter intel{std::nullopt, "intel", "Intel GPU"};
  const std::vector<std::string> cpu_nv = {"cpu", "nvidia"}, cpu = {"cpu"}, all = {"cpu", "nvidia", "amd"};
  // One machine, package and settings combination with the verdict expected for it. A model size
  // of 0 means unknown.
  struct Case {
    const char* what;
    MachineProfile m;
    std::vector<std::string> packaged;
    std::string saved;
    // Absent and 0 differ. Absent takes a default: 24 in the rows where the NVIDIA build runs,
    // unless the estimate exceeds the card. A saved 0 stays 0 even on a large card, and a saved 99
    // is cut to 64.
    std::optional<std::uint32_t> layers;
    std::uint64_t size;
    // recommended, requested, effective, detected, claimed, compatibility, estimate, layers
    std::string rec, req, eff, det;
    // True in the rows whose effective back end is a GPU one; detecting a card is not enough.
    bool claimed;
    // Compares the estimate with memory. For a 6 GiB model, 7.25 GiB fits an 8 GiB card
    // ("recommended") but not a 6 GiB one ("limited", even with 16 GiB of RAM free). On the
    // processor, with 6 GiB of RAM in total, it is "slow" with 16 GiB of swap and
    // "not_recommended" without.
    std::string compat;
    // The model size plus a fixed 1280 MiB, so 6 GiB gives 7.25 GiB. It stays 0 for an unknown
    // size instead of showing the fixed part alone.
    std::uint64_t estimate;
    std::uint32_t gpu_layers;
  };
  const std::vector<Case> cases = {
      {"6 GiB on an 8 GiB NVIDIA card", machine({nv8}, 4 * kGiB, 16 * kGiB, 0), cpu_nv, "", {}, 6 * kGiB,
       "nvidia", "nvidia", "nvidia", "nvidia", true, "recommended", 6 * kGiB + 1280ull * 1024 * 1024, 24},
      {"6 GiB on a 6 GiB card with 16 GiB free", machine({nv6}, 16 * kGiB, 32 * kGiB, 0), cpu_nv, "", {}, 6 * kGiB,
       "nvidia", "nvidia", "nvidia", "nvidia", true, "limited", 6 * kGiB + 1280ull * 1024 * 1024, 0},
      {"processor only, 4 of 6 GiB and 16 GiB of swap", machine({}, 4 * kGiB, 6 * kGiB, 16 * kGiB), cpu, "", {},
       6 * kGiB, "cpu", "cpu", "cpu", "", false, "slow", 6 * kGiB + 1280ull * 1024 * 1024, 0},
      {"the same without swap", machine({}, 4 * kGiB, 6 * kGiB, 0), cpu, "", {}, 6 * kGiB, "cpu", "cpu", "cpu", "",
       false, "not_recommended", 6 * kGiB + 1280ull * 1024 * 1024, 0},
      {"size unknown: no verdict, 24 layers on a GPU of 512 MiB or more", machine({nv6}, 4 * kGiB, 8 * kGiB, 0), cpu_nv,
       "", {}, 0, "nvidia", "nvidia", "nvidia", "nvidia", true, "", 0, 24},
      {"saved amd without its build", machine({nv8}, 4 * kGiB, 8 * kGiB, 0), cpu_nv, "amd", 12, 0, "nvidia", "amd", "",
       "nvidia", false, "", 0, 0},
      {"saved layers 99 capped at 64", machine({nv8}, 4 * kGiB, 8 * kGiB, 0), cpu_nv, "", 99, kGiB, "nvidia", "nvidia",
       "nvidia", "nvidia", true, "recommended", kGiB + 1280ull * 1024 * 1024, 64},
      {"saved layers 0 stay 0 on a large card", machine({nv8}, 4 * kGiB, 8 * kGiB, 0), cpu_nv, "", 0, kGiB, "nvidia",
       "nvidia", "nvidia", "nvidia", true, "recommended", kGiB + 1280ull * 1024 * 1024, 0},
      {"an AMD machine with a cpu-only package", machine({intel, amd}, 4 * kGiB, 8 * kGiB, 0), cpu, "", {}, 0, "cpu",
       "cpu", "cpu", "amd", false, "", 0, 0},
      {"NVIDIA wins over AMD whatever the order", machine({amd, nv8}, 4 * kGiB, 8 * kGiB, 0), all, "", {}, 0, "nvidia",
       "nvidia", "nvidia", "nvidia", true, "", 0, 24},
      {"an NVIDIA machine without its build gets cpu, not amd", machine({nv8, amd}, 4 * kGiB, 8 * kGiB, 0),
       {"cpu", "amd"}, "", {}, 0, "cpu", "cpu", "cpu", "nvidia", false, "", 0, 0},
      {"an AMD card of unknown memory: the RAM tiers, no default layers", machine({amd}, 16 * kGiB, 32 * kGiB, 0), all,
       "", {}, 6 * kGiB, "amd", "amd", "amd", "amd", true, "recommended", 6 * kGiB + 1280ull * 1024 * 1024, 0},
      {"no package at all", machine({}, 4 * kGiB, 8 * kGiB, 0), {}, "", {}, 0, "cpu", "cpu", "", "", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    // The last argument is the user's wish to try anyway. It must come back unchanged and does not
    // alter the verdicts in the table.
    const LocalBackendFit f = evaluate_local_backend(c.m, c.packaged, c.saved, c.layers, c.size, true);
    EXPECT_EQ(f.recommended_backend, c.rec) << c.what;
    EXPECT_EQ(f.requested_backend, c.req) << c.what;
    EXPECT_EQ(f.effective_backend, c.eff) << c.what;
    EXPECT_EQ(f.accelerator_detected, c.det) << c.what;
    EXPECT_EQ(f.acceleration_claimed, c.claimed) << c.what;
    EXPECT_EQ(f.compatibility, c.compat) << c.what;
    EXPECT_EQ(f.estimate_bytes, c.estimate) << c.what;
    EXPECT_EQ(f.gpu_layers, c.gpu_layers) << c.what;
    // Saved and packaged values are echoed as given, even when they cannot be used, so the page
    // can show what the user chose.
    EXPECT_EQ(f.saved_backend, c.saved) << c.what;
    EXPECT_EQ(f.packaged_backends, c.packaged) << c.what;
    EXPECT_TRUE(f.try_anyway) << c.what;
    // Each adapter is listed, including the Intel one that is not reported as a detected
    // accelerator.
    EXPECT_EQ(f.gpus.size(), c.m.adapters.size()) << c.what;
  }
}

// mvd-ipc on a fixture machine: an AMD card of unknown memory beside an
// NVIDIA card that nvidia-smi names, a package with the cpu and amd builds.
class BackendStatus : public ::testing::Test {
 protected:
  // Builds the fixture before the tool starts: the variables point it at the temporary folders,
  // and the package and the fake machine must already be there when it looks.
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .set("MVD_MANAGED_RUNTIME_DIR", (dir / "runtime").string())
        .set("MVD_LOCAL_RUNTIME_FILE", (dir / "data" / "local-runtime.json").string());
    std::filesystem::create_directories(dir / "data");
    // With no memory file the card is reported with a null size, and its name is built from the
    // vendor and device ids: "AMD GPU 1002:15bf".
    sysfs.add_card({0, "0x1002", "0x15bf", "0xc1", std::nullopt, "0000:c4:00.0"});
    sysfs.add_card({1, "0x10de", "0x2684", "0xa1", std::nullopt, "0000:01:00.0"});
    // These figures are in KiB and the answer is in bytes: 16777216 × 1024 = 17179869184. Swap is
    // reported by its total, 1 GiB, although none of it is free.
    sysfs.write_proc("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 1048576 kB\nSwapFree: 0 kB\n");
    // The tool's memory figure is in MiB: 24564 × 1048576 = 25757220864 bytes in the expected
    // answer.
    smi.script(R"({"*":{"out":"0, NVIDIA GeForce RTX 4090, 1, 2, 3, 24564, 5, 6, 7, 8, 9, P8\n"}})");
    // The main executable counts as the cpu build and the variant adds amd. The manifest is
    // written last so that it includes the variant and its "vulkan" kind, which the status returns
    // as "amd_kind".
    test::RuntimePackage package(dir / "runtime");
    package.main_executable("llama-server", "#!/bin/sh\nexit 0\n");
    package.variant("amd", "amd/llama-server", "#!/bin/sh\nexit 0\n");
    package.manifest.variant_kinds["amd"] = "vulkan";
    package.write_manifest();
  }
  // Starts a new process for each question, so a row cannot see settings held in memory from the
  // row before. With no answer the placeholder text makes the comparison fail readably.
  std::string status() {
    test::LineProcess tool({MVD_IPC_TOOL, "--sys-root", sysfs.sys().string(), "--proc-root", sysfs.proc().string(),
                            "--share-root", sysfs.share().string()});
    return tool.ask(R"({"id":1,"cmd":"local_backend_status"})", 30000).value_or("<no answer>");
  }
  // Declared first, so destroyed last: the variables set above point into this folder.
  test::TempDir dir;
  test::ScopedEnv env;
  test::FakeSysfs sysfs;
  test::FakeNvidiaSmi smi;
};

// Compares the whole answer as text, so a renamed, missing or moved key fails as surely as a wrong
// value.
TEST_F(BackendStatus, TheSettingsPageGetsTheWholeRecordInKeyOrder) {
  // The architecture is that of the machine running the test, because the fixture does not replace
  // it; the other values are fixed.
  const std::string machine_part =
      R"("os":"linux","architecture":")" + detect_machine_profile().architecture +
      R"(","total_ram_bytes":17179869184,"available_ram_bytes":8589934592,"pagefile_total_bytes":1073741824,)"
      R"("gpus":[{"vendor":"amd","name":"AMD GPU 1002:15bf","vram_bytes":null},)"
      R"({"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090","vram_bytes":25757220864}],)";
  struct Case {
    const char* what;
    std::string settings;  // empty: no local-runtime.json
    std::string rest;
  };
  // Exactly 1024 bytes, which gives the third row its estimate: 1024 + 1280 × 1048576 =
  // 1342178304.
  test::write_file(dir / "model.gguf", std::string(1024, 'x'));
  const std::string model = (dir / "model.gguf").string();
  // An NVIDIA card is detected but its build is not packaged, so "cpu" is recommended in each row,
  // although an amd build is present. Amd runs when it is saved explicitly.
  const std::vector<Case> cases = {
      {"no settings: nothing saved, no model", "",
       R"("recommended_backend":"cpu","saved_backend":"","requested_backend":"cpu","effective_backend":"cpu",)"
       R"("packaged_backends":["cpu","amd"],"accelerator_detected":"nvidia","acceleration_claimed":false,)"
       R"("compatibility":"","estimate_bytes":0,"gpu_layers":0,"gpu_layers_max":64,"try_anyway":false,)"
       R"("silent_fallback":false,"nvidia_kind":"","amd_kind":"vulkan")"},
      {"a saved back end the package lacks", R"({"backend":"nvidia","try_anyway":true})",
       R"("recommended_backend":"cpu","saved_backend":"nvidia","requested_backend":"nvidia","effective_backend":"",)"
       R"("packaged_backends":["cpu","amd"],"accelerator_detected":"nvidia","acceleration_claimed":false,)"
       R"("compatibility":"","estimate_bytes":0,"gpu_layers":0,"gpu_layers_max":64,"try_anyway":true,)"
       R"("silent_fallback":false,"nvidia_kind":"","amd_kind":"vulkan")"},
      {"amd saved with a model of 1 KiB: RAM tiers (its memory is unknown)",
       R"({"backend":"amd","gpu_layers":99,"model_file":")" + model + R"("})",
       R"("recommended_backend":"cpu","saved_backend":"amd","requested_backend":"amd","effective_backend":"amd",)"
       R"("packaged_backends":["cpu","amd"],"accelerator_detected":"nvidia","acceleration_claimed":true,)"
       R"("compatibility":"recommended","estimate_bytes":1342178304,"gpu_layers":64,"gpu_layers_max":64,)"
       R"("try_anyway":false,"silent_fallback":false,"nvidia_kind":"","amd_kind":"vulkan")"},
      {"a model file that is missing counts as size 0", R"({"model_file":"/nowhere/m.gguf"})",
       R"("recommended_backend":"cpu","saved_backend":"","requested_backend":"cpu","effective_backend":"cpu",)"
       R"("packaged_backends":["cpu","amd"],"accelerator_detected":"nvidia","acceleration_claimed":false,)"
       R"("compatibility":"","estimate_bytes":0,"gpu_layers":0,"gpu_layers_max":64,"try_anyway":false,)"
       R"("silent_fallback":false,"nvidia_kind":"","amd_kind":"vulkan")"},
  };
  for (const auto& c : cases) {
    // Removes the previous row's settings, so a row with none really starts without the file
    // wherever it stands in the table.
    std::filesystem::remove(dir / "data" / "local-runtime.json");
    if (!c.settings.empty()) test::write_file(dir / "data" / "local-runtime.json", c.settings);
    EXPECT_EQ(status(), R"({"id":1,"ok":true,"value":{)" + machine_part + c.rest + "}}") << c.what;
  }
}

}  // namespace
}  // namespace mvd
