// The calibration fingerprint against its real inputs: the stand-in NVIDIA
// library (and none at all) on a fixture machine, placement files and a
// managed runtime package in a scratch data folder, and the rules as tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "models/calibration/calibration_fingerprint.hpp"
#include "models/gguf/gguf_metadata.hpp"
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

// Sizes are given in GiB: 24 << 30 is 24 GiB in bytes. The defaults describe a compatible NVIDIA
// card, so a test spells out only what differs.
GpuDevice gpu(std::string id, std::uint64_t gib, std::string backend = "cuda", bool compatible = true,
              std::string vendor = "nvidia") {
  GpuDevice d;
  d.id = std::move(id);
  // Reads d.id because the parameter has already been moved from.
  d.name = "GPU " + d.id;
  d.vendor = std::move(vendor);
  d.backend = std::move(backend);
  d.vram_bytes = gib << 30;
  d.compatible = compatible;
  return d;
}

// Uses the same model path as saved() and the assignment rows, so all three sources speak of one
// model.
InstanceRecord instance(std::string backend, std::string mode = "auto", std::vector<std::string> ids = {}) {
  InstanceRecord r;
  r.id = "inst-1";
  r.model_file = "/m/a.gguf";
  r.runtime_id = "mvd-local-gguf";
  r.gpu_mode = std::move(mode);
  r.gpu_ids = std::move(ids);
  r.cpu_weights = "auto";
  r.backend = std::move(backend);
  return r;
}

SavedPlacement saved(std::string backend, std::vector<std::string> ids) {
  SavedPlacement p;
  p.model_file = "/m/a.gguf";
  // The mode must be worked out before ids is moved from below; afterwards its size could no
  // longer be relied on.
  p.mode = ids.size() > 1 ? "multi" : "single";
  p.backend = std::move(backend);
  p.gpu_ids = std::move(ids);
  p.split_mode = "layer";
  p.tensor_split = {3, 1};
  p.gpu_layers = 40;
  p.context_tokens = 8192;
  p.manual = true;
  return p;
}

// fingerprint_placement() works on its arguments alone, so each row gives the full input:
// inventory, automatic assignments, saved placement and instance. The expected value holds the
// backend, the GPU ids in order and the memory in bytes.
TEST(CalibrationFingerprint, BackendRules) {
  // Three different sizes, 24, 8 and 16 GiB, so that the expected memory shows which cards were
  // counted. The AMD card is not compatible, which keeps it out of the automatic choice over all
  // GPUs.
  const std::vector<GpuDevice> two = {gpu("nvidia-0", 24), gpu("nvidia-1", 8), gpu("amd-0", 16, "vulkan", false, "amd")};
  const std::vector<GpuAssignmentRow> row0 = {{"/m/a.gguf", "nvidia-0", "GPU nvidia-0", "cuda", 0}};
  const std::vector<GpuAssignmentRow> vk = {{"/m/a.gguf", "amd-0", "GPU amd-0", "vulkan", 0}};
  const std::uint64_t G = 1ull << 30;
  struct Case {
    const char* what;
    std::vector<GpuDevice> inventory;
    std::vector<GpuAssignmentRow> rows;
    std::optional<SavedPlacement> saved;
    std::optional<InstanceRecord> instance;
    FingerprintPlacement want;
  };
  // The rows fix the precedence: a cpu instance, then an instance with selected ids, then the
  // saved placement, then the automatic row, then all compatible GPUs. Chosen cards count by their
  // smallest memory, so 24 and 8 GiB give 8. The automatic choice takes the largest compatible
  // one, so the same pair gives 24. That is also why the row on the incompatible 16 GiB card
  // reports 24. Unknown ids are kept but bring no memory.
  const Case cases[] = {
      {"no GPU, nothing saved", {}, {}, {}, {}, {"cpu", {}, 0}},
      {"cpu instance wins", two, row0, saved("cuda", {"nvidia-0", "nvidia-1"}), instance("cpu"), {"cpu", {}, 0}},
      {"selected GPUs, smallest memory", two, row0, {}, instance("cuda", "selected", {"nvidia-1", "nvidia-0"}),
       {"nvidia", {"nvidia-1", "nvidia-0"}, 8 * G}},
      {"selected amd", two, {}, {}, instance("amd", "selected", {"amd-0"}), {"vulkan", {"amd-0"}, 16 * G}},
      {"selected, empty backend from the GPU", two, {}, {}, instance("", "selected", {"amd-0"}),
       {"vulkan", {"amd-0"}, 16 * G}},
      {"selected, empty backend, cuda GPU", two, {}, {}, instance("", "selected", {"nvidia-1"}),
       {"nvidia", {"nvidia-1"}, 8 * G}},
      {"selected ids unknown", two, {}, {}, instance("", "selected", {"nvidia-7"}), {"unavailable", {"nvidia-7"}, 0}},
      {"selected, other backend kept", two, {}, {}, instance("metal", "selected", {"nvidia-0"}),
       {"metal", {"nvidia-0"}, 24 * G}},
      {"selected with no ids falls to the saved placement", two, row0, saved("cuda", {"nvidia-0", "nvidia-1"}),
       instance("", "selected"), {"nvidia", {"nvidia-0", "nvidia-1"}, 8 * G}},
      {"automatic row", two, row0, {}, {}, {"nvidia", {"nvidia-0"}, 24 * G}},
      {"automatic vulkan row, GPU not compatible", two, vk, {}, {}, {"vulkan", {"amd-0"}, 24 * G}},
      {"automatic amd row runs the Vulkan build", {gpu("amd-0", 16, "amd", true, "amd")},
       {{"/m/a.gguf", "amd-0", "GPU amd-0", "amd", 0}}, {}, {}, {"vulkan", {"amd-0"}, 16 * G}},
      {"all compatible GPUs", two, {}, {}, {}, {"nvidia", {"nvidia-0", "nvidia-1"}, 24 * G}},
      {"only other vendors", {gpu("amd-0", 16, "vulkan", true, "amd")}, {}, {}, {}, {"cpu", {"amd-0"}, 16 * G}},
      {"saved cuda reads nvidia", two, row0, saved("cuda", {"nvidia-0", "nvidia-1"}), {},
       {"nvidia", {"nvidia-0", "nvidia-1"}, 8 * G}},
      {"saved vulkan stays", two, row0, saved("vulkan", {"amd-0"}), {}, {"vulkan", {"amd-0"}, 16 * G}},
      {"saved ids unknown", two, row0, saved("cuda", {"nvidia-9"}), {}, {"nvidia", {"nvidia-9"}, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fingerprint_placement(c.inventory, c.rows, c.saved, c.instance), c.want) << c.what;
}

// The split text has the saved placement before the first bar and the instance after it. With
// neither, only the bar is left, so the two parts cannot be confused.
TEST(CalibrationFingerprint, SplitAndQuant) {
  EXPECT_EQ(fingerprint_split({}, {}), "|");
  EXPECT_EQ(fingerprint_split(saved("cuda", {"nvidia-0", "nvidia-1"}), {}), "layer:3,1:ngl40|");
  auto r = instance("cuda");
  r.gpu_layers = 12;
  r.offload_profile = "balanced";
  r.cpu_moe_layers = 3;
  EXPECT_EQ(fingerprint_split({}, r), "|mvd-local-gguf|auto|auto|12|offload:balanced|moe:3|all:false");
  // Forbidding CPU weights is what adds the two last parts: the machine test below gets them with
  // all:false and moe:0 as well. The 3 after gpu-weights is therefore not the MoE layer count set
  // above.
  r.cpu_weights = "forbidden";
  r.cpu_moe_all = true;
  EXPECT_EQ(fingerprint_split({}, r),
            "|mvd-local-gguf|auto|forbidden|12|offload:balanced|moe:3|all:true|gpu-weights:3|prompt-cache:1024-v1");

  // The label is read from the file name, not its folders, without regard to case, and is given in
  // capitals. When a name holds two, position does not decide: Q8_0 wins as the second, Q5_K_M as
  // the first. An unlisted kind such as Q4_K_S gives an empty label, not a near match.
  const std::pair<const char*, const char*> quants[] = {
      {"/m/Qwen3-UD-Q4_K_M.gguf", "UD-Q4_K_M"},
      {"/m/qwen3-ud-q4_k_m.gguf", "UD-Q4_K_M"},
      {"/m/Model-Q4_K_M.gguf", "Q4_K_M"},
      {"/m/Model-Q4_K_S.gguf", ""},
      {"/m/both-q4_0-then-Q8_0.gguf", "Q8_0"},
      {"/m/Q6_K/model-q5_0.gguf", "Q5_0"},
      {"/m/Q6_K/model.gguf", ""},
      {"/m/x-q5_k_m-q2_k.gguf", "Q5_K_M"},
      {"/m/x-Q3_K_M.gguf", "Q3_K_M"},
      {"/m/x-q2_k.gguf", "Q2_K"},
      {"q6_k", "Q6_K"},
  };
  for (const auto& [path, want] : quants) EXPECT_EQ(quant_label(path), want) << path;
}

// Starts from two equal fingerprints and changes one field at a time, so a field that the
// comparison forgot would show up as a match.
TEST(CalibrationFingerprint, MatchesOnlyWhenAllTenFieldsAreEqual) {
  CalibrationFingerprint a{5, "10:x", "Q8_0", "mvd-local-gguf", "b10793|unavailable", "nvidia",
                           {"nvidia-0", "nvidia-1"}, 1, 2, "|"};
  EXPECT_TRUE(CalibrationFingerprint::matches(a, a));
  // One change for each field. The comparison is exact: the case of the quant label counts, and so
  // does the order of the GPUs. A new fingerprint field needs its own entry here.
  const std::function<void(CalibrationFingerprint&)> changes[] = {
      [](auto& f) { f.schema = 4; },
      [](auto& f) { f.file_digest += "0"; },
      [](auto& f) { f.quant = "q8_0"; },
      [](auto& f) { f.runtime_id = "ollama"; },
      [](auto& f) { f.runtime_version = "b10793|x"; },
      [](auto& f) { f.backend = "cpu"; },
      [](auto& f) { std::swap(f.gpus[0], f.gpus[1]); },
      [](auto& f) { f.total_ram_bytes = 3; },
      [](auto& f) { f.vram_bytes = 3; },
      [](auto& f) { f.split = ""; },
  };
  for (const auto& change : changes) {
    // A new copy for each change, so that earlier changes do not add up and hide a field that is
    // ignored.
    auto b = a;
    change(b);
    EXPECT_FALSE(CalibrationFingerprint::matches(a, b)) << codec::to_compact(b);
  }
}

// Runs calibration_fingerprint() itself on a machine made up from files, with no GPU and no
// runtime until a test adds them. Besides the environment it sets two process-wide hooks, the
// NVIDIA library path and the package lookup.
class FingerprintOnThisMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.path().string());
    env.unset("MVD_MODEL_PLACEMENT");
    // The folder is not created, which is where the "unavailable" in the expected runtime version
    // comes from.
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "no-runtime").string());
    // Only the stand-in: a machine's own NVIDIA library and cards are never seen here.
    platform::set_nvml_library_for_tests((data / "no-nvml.so").string());
    install_runtime_package_lookup(managed_runtime_package_facts);
    machine.write_proc("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n");
    // The content is no valid GGUF; the fingerprint needs only a digest and a file name. The size
    // of 100000 bytes is what the digest starts with.
    data.write("Model-Q4_K_M.gguf", std::string(100000, 'm'));
    model = (data / "Model-Q4_K_M.gguf").string();
  }
  // Undoes the process-wide hooks. Left in place, they would reach later tests in the same process
  // and point into a scratch folder that is gone.
  void TearDown() override {
    platform::set_nvml_library_for_tests("");
    install_runtime_package_lookup({});
  }
  // The stand-in library with these devices, and a package with the CUDA build.
  void fake_nvml(const std::string& script) {
    data.write("nvml-script", script);
    env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
    platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
    test::gpu_runtime_package(data / "runtime-cuda", true, false);
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "runtime-cuda").string());
  }
  test::FakeSysfs machine;
  test::TempDir data;
  test::ScopedEnv env;
  std::string model;
};

TEST_F(FingerprintOnThisMachine, WithoutGpus) {
  const auto fp = calibration_fingerprint(model);
  EXPECT_EQ(fp.schema, 5u);
  EXPECT_EQ(fp.file_digest, models::model_file_digest(model));
  EXPECT_TRUE(fp.file_digest.starts_with("100000:"));
  EXPECT_EQ(fp.quant, "Q4_K_M");
  EXPECT_EQ(fp.runtime_id, "mvd-local-gguf");
  EXPECT_EQ(fp.runtime_version, "b10793|unavailable");
  EXPECT_EQ(fp.backend, "cpu");
  EXPECT_TRUE(fp.gpus.empty());
  EXPECT_EQ(fp.vram_bytes, 0u);
  EXPECT_EQ(fp.split, "|");
  EXPECT_EQ(fp.total_ram_bytes, platform::read_system_memory().total);
  // Keeps the comparison above from passing with zero on both sides.
  EXPECT_GT(fp.total_ram_bytes, 0u);
  EXPECT_TRUE(CalibrationFingerprint::matches(fp, calibration_fingerprint(model)));

  // A missing file is not an error: the digest is empty, while the quant still comes from the
  // name. Such a fingerprint cannot match one taken from an existing file.
  const auto missing = calibration_fingerprint((data / "gone-Q8_0.gguf").string());
  EXPECT_EQ(missing.file_digest, "");
  EXPECT_EQ(missing.quant, "Q8_0");
}

TEST_F(FingerprintOnThisMachine, WithTheStandInLibraryAndSavedSettings) {
  // Two cards of 12288 and 16384 MiB, given in bytes by the shift of 20. The larger one has
  // compute capability 6.0, so counting it by mistake would show in the memory as well as in the
  // ids.
  fake_nvml("driver 580.97\ndevice NVIDIA GeForce RTX 3060\ntotal " + std::to_string(12288ull << 20) +
            "\ncc 8 6\ndevice Quadro P5000\ntotal " + std::to_string(16384ull << 20) + "\ncc 6 0\n");
  auto fp = calibration_fingerprint(model);
  EXPECT_EQ(fp.backend, "nvidia");
  EXPECT_EQ(fp.gpus, std::vector<std::string>{"nvidia-0"}) << "the P5000 (6.0) is not compatible";
  EXPECT_EQ(fp.vram_bytes, 12288ull << 20);
  EXPECT_EQ(fp.split, "|");

  // A saved placement and an instance of the same file now shape it.
  SavedPlacement p;
  // The extra "." makes the path differ as text from model, so the placement is found only if
  // paths are compared in a normalised form.
  p.model_file = (data / "." / "Model-Q4_K_M.gguf").string();
  p.mode = "multi";
  p.backend = "cuda";
  // Names the incompatible card too. A saved placement is taken as it stands, so both ids appear
  // in the fingerprint, and the memory is the smaller of 12288 and 16384 MiB.
  p.gpu_ids = {"nvidia-0", "nvidia-1"};
  p.split_mode = "layer";
  p.tensor_split = {3, 4};
  p.gpu_layers = 28;
  p.context_tokens = 4096;
  p.manual = true;
  ASSERT_TRUE(save_model_placement(p).ok());
  const auto with_placement = calibration_fingerprint(model);
  EXPECT_EQ(with_placement.backend, "nvidia");
  EXPECT_EQ(with_placement.gpus, (std::vector<std::string>{"nvidia-0", "nvidia-1"}));
  EXPECT_EQ(with_placement.vram_bytes, 12288ull << 20);
  EXPECT_EQ(with_placement.split, "layer:3,4:ngl28|mvd-local-gguf|selected|auto|28|offload:|moe:0|all:false")
      << "with no instance saved, the one derived from the placement counts";
  // The model file has not changed; saving a placement is enough to make an earlier calibration
  // stale.
  EXPECT_FALSE(CalibrationFingerprint::matches(fp, with_placement));

  // This instance asks for the CPU while the GPU placement stays saved, so the two sources
  // disagree. The instance decides the backend and empties the GPU list and memory, but the split
  // text still begins with the placement's part.
  InstanceRecord r;
  r.id = "inst-9";
  r.model_file = model;
  r.runtime_id = "mvd-local-gguf";
  r.gpu_mode = "auto";
  r.cpu_weights = "forbidden";
  r.backend = "cpu";
  ASSERT_TRUE(save_instance_records({r}).ok());
  const auto cpu = calibration_fingerprint(model);
  EXPECT_EQ(cpu.backend, "cpu");
  EXPECT_TRUE(cpu.gpus.empty());
  EXPECT_EQ(cpu.vram_bytes, 0u);
  EXPECT_EQ(cpu.split, "layer:3,4:ngl28|mvd-local-gguf|auto|forbidden|0|offload:|moe:0|all:false"
                       "|gpu-weights:3|prompt-cache:1024-v1");
}

// The runtime version carries a proof of the executable as well as the build number, so replacing
// the program in place ends the match even when the build number stays the same.
TEST_F(FingerprintOnThisMachine, TouchingTheManagedRuntimeEndsTheMatch) {
  test::RuntimePackage package(data / "runtime");
  package.main_executable("llama-server", "#!/bin/sh\nexit 0\n");
  package.write_manifest();
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "runtime").string());
  const auto before = calibration_fingerprint(model);
  EXPECT_TRUE(before.runtime_version.starts_with("b10793|BinaryProof { path: \"")) << before.runtime_version;
  EXPECT_NE(before.runtime_version.find("llama-server"), std::string::npos) << before.runtime_version;
  EXPECT_TRUE(CalibrationFingerprint::matches(before, calibration_fingerprint(model)));

  const auto exe = data / "runtime" / "llama-server";
  // The content stays as it was; only the time moves. Adding to the file's own time guarantees a
  // difference, and five seconds is enough even where file times are kept in whole seconds.
  fs::last_write_time(exe, fs::last_write_time(exe) + std::chrono::seconds(5));
  const auto after = calibration_fingerprint(model);
  EXPECT_FALSE(CalibrationFingerprint::matches(before, after));
  // The first seven characters, the build number and its bar, are unchanged, so the difference
  // lies in the proof behind them.
  EXPECT_EQ(after.runtime_version.substr(0, 7), "b10793|");
  EXPECT_EQ(after.file_digest, before.file_digest);
}

}  // namespace
}  // namespace mvd
