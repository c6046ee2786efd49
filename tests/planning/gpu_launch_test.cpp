// The launcher with the planning installed on a machine of two NVIDIA
// cards: a stand-in CUDA build lists the cards that CUDA_VISIBLE_DEVICES
// leaves visible, writes the command line and environment it was started
// with, and exits before it is ready.
#include <gtest/gtest.h>

#include "planning/planning_commands.hpp"
#include "runtime/launch_fixture.hpp"
#include "support/fake_sysfs.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

constexpr const char* kSplitHelp =
    "-dev,  --device <dev1,dev2,..>   devices\n"
    "--list-devices                  print the devices\n"
    "-sm,   --split-mode {none,layer,row}\n"
    "-ts,   --tensor-split N0,N1\n"
    "-ngl,  --gpu-layers, --n-gpu-layers N   layers\n"
    "-fit,  --fit [on|off]           fit\n"
    "--mmap, --no-mmap               memory-map\n";

std::string cuda_server(const std::filesystem::path& seen, bool parallel) {
  return std::string("#!/bin/sh\n") +
         "case \"$1\" in\n"
         "  --help) cat <<'HELP'\n" + kSplitHelp + (parallel ? "-np,   --parallel N             slots\n" : "") +
         "HELP\n"
         "  exit 0;;\n"
         "  --list-devices)\n"
         "    case \"${CUDA_VISIBLE_DEVICES-all}\" in\n"
         "      0) echo 'CUDA0: RTX 3060 (12288 MiB)';;\n"
         "      1) echo 'CUDA0: RTX 4090 (24564 MiB)';;\n"
         "      *) echo 'CUDA0: RTX 3060 (12288 MiB)'; echo 'CUDA1: RTX 4090 (24564 MiB)';;\n"
         "    esac\n"
         "    exit 0;;\n"
         "esac\n"
         "{ for a in \"$@\"; do echo \"$a\"; done; env | grep -E '^(CUDA|GGML_VK)_VISIBLE_DEVICES=' | sort; } > '" +
         seen.string() + "'\n"
         "echo 'E ggml_cuda_init: no CUDA-capable device is detected' >&2\n"
         "exit 1\n";
}

class GpuLaunch : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    seen = data / "seen.txt";
    write_package(true);
    install_planning_neighbours();
    auto n = launch_neighbours();
    n.plan_gpu_rows = [rows = &rows] { return *rows; };
    set_launch_neighbours(n);
    // Inherited values the launch must not pass on.
    env.set("CUDA_VISIBLE_DEVICES", "5");
    env.set("GGML_VK_VISIBLE_DEVICES", "7");
  }
  void write_package(bool parallel) {
    std::filesystem::remove_all(runtime_dir);
    test::RuntimePackage package(runtime_dir);
    package.main_executable("cpu/llama-server", "#!/bin/sh\necho '--threads N'\n");
    package.variant("nvidia", "cuda/llama-server", cuda_server(seen, parallel));
    package.write_manifest();
  }
  // The stand-in's arguments and visibility variables, one a line.
  std::vector<std::string> seen_lines() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(seen)) return out;
    std::string text = test::read_file(seen), line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return out;
  }
  static bool holds_run(const std::vector<std::string>& lines, const std::vector<std::string>& run) {
    return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
  }
  std::filesystem::path seen;
  std::vector<PlanGpuRow> rows{{"nvidia-0", "RTX 3060", "nvidia", "cuda", 12ull << 30, 0, true},
                               {"nvidia-1", "RTX 4090", "nvidia", "cuda", 24ull << 30, 1, true}};
};

const std::string kEarlyExit = "Le processus local s'est arrêté avant d'être prêt.";

TEST_F(GpuLaunch, ARequestedCardIsPinnedThroughItsProof) {
  auto r = record("inst-a", {"front"});
  r.gpu_mode = "selected";
  r.gpu_ids = {"nvidia-1"};
  r.backend = "cuda";
  ASSERT_TRUE(save_instance_records({r}).ok());
  const auto result = launch();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.message().starts_with(kEarlyExit)) << result.message();
  EXPECT_NE(result.message().find("ggml_cuda_init"), std::string::npos) << result.message();
  const auto lines = seen_lines();
  EXPECT_TRUE(holds_run(lines, {"--device", "CUDA0"})) << test::read_file(seen);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "CUDA_VISIBLE_DEVICES=1"), lines.end());
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("GGML_VK_VISIBLE_DEVICES=")) << l;
}

TEST_F(GpuLaunch, TwoCardsShareTheModelByLayers) {
  auto r = record("inst-a", {"front"});
  r.gpu_mode = "selected";
  r.gpu_ids = {"nvidia-0", "nvidia-1"};
  r.backend = "cuda";
  r.split_mode = "layer";
  r.tensor_split = {3, 1};
  r.gpu_layers = 40;
  ASSERT_TRUE(save_instance_records({r}).ok());
  const auto result = launch();
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.message().starts_with(kEarlyExit)) << result.message();
  const auto lines = seen_lines();
  EXPECT_TRUE(holds_run(lines, {"--no-mmap", "--parallel", "1", "--device", "CUDA0,CUDA1", "--split-mode", "layer",
                                "--tensor-split", "3,1", "--n-gpu-layers", "40", "--fit", "off"}))
      << test::read_file(seen);
  for (const auto& l : lines) EXPECT_FALSE(l.find("_VISIBLE_DEVICES=") != std::string::npos) << l;
}

TEST_F(GpuLaunch, UnprovenPlacementsAreRefusedBeforeAnyStart) {
  const struct {
    const char* what;
    bool parallel;
    std::string first_card_name;
    std::vector<std::string> gpu_ids;
    std::string refusal;
  } cases[] = {
      {"a build without --parallel", false, "RTX 3060", {"nvidia-0", "nvidia-1"},
       "Répartition CUDA par couches non confirmée. Aucun autre mode n'est lancé."},
      {"both cards on one listed device", true, "RTX 4090", {"nvidia-0", "nvidia-1"},
       "Les deux GPU CUDA ne sont pas identifiés sans ambiguïté par ce binaire."},
      {"a card the build does not isolate", true, "RTX 4090", {"nvidia-0"},
       "Le binaire n'isole pas le GPU demandé. Aucun autre périphérique n'est choisi."},
  };
  for (const auto& c : cases) {
    write_package(c.parallel);
    rows[0].name = c.first_card_name;
    auto r = record("inst-a", {"front"});
    r.gpu_mode = "selected";
    r.gpu_ids = c.gpu_ids;
    r.backend = "cuda";
    r.cpu_weights = "forbidden";  // the memory check leaves the verdict to the placement
    if (c.gpu_ids.size() == 2) {
      r.split_mode = "layer";
      r.tensor_split = {3, 1};
    }
    r.gpu_layers = 40;
    ASSERT_TRUE(save_instance_records({r}).ok());
    const auto result = launch();
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.message(), c.refusal) << c.what;
    EXPECT_FALSE(std::filesystem::exists(seen)) << c.what;
  }
}

// Through the real dispatcher, the cards read from NVML (the fake library):
// a split the build cannot tell apart and a second model while another is
// loaded.
TEST_F(GpuLaunch, TheToolAnswersTheRefusalsOfTwoNvmlCards) {
  test::FakeSysfs machine;
  test::write_file(data / "nvml-script", "driver 580.97\ndevice RTX 4090\ncc 8 9\ntotal 25769803776\nfree 10\n"
                                         "device RTX 4090\ncc 8 9\ntotal 25769803776\nfree 10\n");
  env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
  env.set("MVD_MODEL_PLACEMENT", (data / "model-placement.json").string());
  auto r = record("inst-a", {"front"});
  r.gpu_mode = "selected";
  r.gpu_ids = {"nvidia-0", "nvidia-1"};
  r.backend = "cuda";
  r.split_mode = "layer";
  r.tensor_split = {1, 1};
  r.gpu_layers = 20;
  ASSERT_TRUE(save_instance_records({r}).ok());
  test::LineProcess tool({MVD_IPC_TOOL, "--nvml-library", FAKE_NVML_PATH, "--sys-root", machine.sys().string(),
                          "--share-root", machine.share().string(), "--proc-root", machine.proc().string()});
  const auto answer = tool.ask(R"({"id":1,"cmd":"local_model_start","args":{"modelFile":")" + model + R"("}})", 60000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"id":1,"ok":false,"error":"Les deux GPU CUDA ne sont pas identifiés sans ambiguïté par ce binaire."})");
  EXPECT_FALSE(std::filesystem::exists(seen));
}

}  // namespace
}  // namespace mvd
