// The board and the hardware choices over a private data folder: the
// runtime selection and the placement store written as files, a machine
// without GPUs (no NVIDIA library, an empty sysfs) and, where builds
// matter, a managed runtime package of stand-in executables.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "hardware/placement_store.hpp"
#include "planning/hardware_board.hpp"
#include "planning/hardware_configure.hpp"
#include "hardware/gpu_inventory.hpp"
#include "platform/nvml.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/fake_sysfs.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"

namespace mvd::planning {
namespace {

constexpr const char* kNote =
    "Le placement demandé, le plan et l'observation restent distincts. Effort MVD et le raisonnement natif ne "
    "changent pas ce plan.";

class HardwareBoardRows : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    machine.write_proc("meminfo", "MemTotal: 16777216 kB\nMemAvailable: 8388608 kB\nSwapTotal: 0 kB\n");
    platform::set_nvml_library_for_tests((data / "no-nvml.so").string());
    env.set("MVD_MODEL_PLACEMENT", (data / "model-placement.json").string());
    model_a = model("a.gguf");
    model_b = model("b.gguf");
  }
  void TearDown() override {
    platform::set_nvml_library_for_tests("");
    RuntimeTest::TearDown();
  }
  std::string model(const std::string& name) {
    const auto path = data / name;
    test::write_file(path, std::string(4096, 'w'));
    return path.string();
  }
  // Role bindings as {role, runtime, model}.
  void select(const std::vector<std::array<std::string, 3>>& roles) {
    std::string json = "{";
    for (const auto& [role, runtime, m] : roles)
      json += (json.size() > 1 ? "," : "") + std::string("\"") + role + "_role\":{\"runtime_id\":\"" + runtime +
              "\",\"model_id\":\"" + m + "\"}";
    test::write_file(data / "runtime-selection.json", json + "}");
  }
  static InstanceRecord instance(std::string id, std::string m, std::vector<std::string> roles) {
    InstanceRecord r;
    r.id = std::move(id);
    r.model_file = std::move(m);
    r.runtime_id = "mvd-local-gguf";
    r.roles = std::move(roles);
    r.gpu_mode = "auto";
    r.cpu_weights = "auto";
    return r;
  }
  std::string placement_text() { return test::read_file(data / "model-placement.json"); }
  // A package of the processor build only, whose help offers these flags.
  std::filesystem::path package(const std::string& help) {
    test::RuntimePackage p(data / "rt");
    p.main_executable("cpu/llama-server", "#!/bin/sh\ncat <<'HELP'\n" + help + "HELP\n");
    p.write_manifest();
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "rt").string());
    return data / "rt" / "cpu/llama-server";
  }

  test::FakeSysfs machine;
  std::string model_a, model_b;
};

TEST_F(HardwareBoardRows, PlansFollowTheRoleSelection) {
  // No instance saved: the front role's model gets one, not saved.
  select({{"front", "mvd-local-gguf", model_a}});
  auto board = hardware_board();
  ASSERT_EQ(board.plans.size(), 1u);
  EXPECT_EQ(board.plans[0].model_file, model_a);
  EXPECT_EQ(board.plans[0].roles, (std::vector<std::string>{"front"}));
  EXPECT_EQ(board.note, kNote);
  EXPECT_FALSE(std::filesystem::exists(data / "model-placement.json"));

  // Front and agent on one model: one plan serving both. The agent on
  // Ollama instead: its capability entry, without version, after the
  // instances' runtime.
  select({{"front", "mvd-local-gguf", model_a}, {"agent", "mvd-local-gguf", model_a}});
  board = hardware_board();
  ASSERT_EQ(board.plans.size(), 1u);
  EXPECT_EQ(board.plans[0].roles, (std::vector<std::string>{"front", "agent"}));

  select({{"front", "mvd-local-gguf", model_a}, {"agent", "ollama", "qwen3:8b"}});
  board = hardware_board();
  ASSERT_EQ(board.caps.size(), 2u);
  EXPECT_EQ(board.caps[0].runtime_id, "mvd-local-gguf");
  EXPECT_EQ(board.caps[0].runtime_version, "b10793");
  EXPECT_EQ(board.caps[1], runtime_capability_profile("ollama", ""));
}

TEST_F(HardwareBoardRows, RolesLeftWithoutInstanceAreNamedInTheNote) {
  // Two instances of the vision model: neither is picked for the role.
  ASSERT_TRUE(save_instance_records({instance("inst-v1", model_b, {}), instance("inst-v2", model_b, {})}).ok());
  select({{"front", "mvd-local-gguf", model_a}, {"vision", "mvd-local-gguf", model_b}});
  auto board = hardware_board();
  ASSERT_EQ(board.plans.size(), 3u);
  EXPECT_EQ(board.note, std::string(kNote) + " vision reste associé à un modèle, sans instance");

  // Front detached from its only instance as well: both sentences, in role order.
  ASSERT_TRUE(save_instance_records({instance("inst-v1", model_b, {}), instance("inst-v2", model_b, {}),
                                     [&] {
                                       auto r = instance("inst-a", model_a, {});
                                       r.excluded_roles = {"front"};
                                       return r;
                                     }()})
                  .ok());
  board = hardware_board();
  EXPECT_EQ(board.note, std::string(kNote) +
                            " front reste associé à un modèle, sans instance. vision reste associé à un modèle, "
                            "sans instance");
}

TEST_F(HardwareBoardRows, OneManagedBuildNamesItsPathAndConfirmsDeviceSelection) {
  const auto exe = package("-dev,  --device <dev1,dev2,..>   devices\n--list-devices   list\n");
  ASSERT_TRUE(save_instance_records({instance("inst-1", model_a, {}), instance("inst-2", model_b, {})}).ok());
  const auto board = hardware_board();
  ASSERT_EQ(board.plans.size(), 2u);
  ASSERT_EQ(board.caps.size(), 1u);
  EXPECT_EQ(board.caps[0].source, "binaire " + exe.string());
  EXPECT_EQ(board.caps[0].gpu_select, FeatureSupport::known);
  EXPECT_EQ(board.caps[0].multi_gpu, FeatureSupport::unknown);
  EXPECT_EQ(board.caps[0].manual_split, FeatureSupport::unknown);
  EXPECT_EQ(board.caps[0].runtime_version, "b10793");
}

TEST_F(HardwareBoardRows, BinarySentencesAndUndeterminedLaunches) {
  package("--threads N\n");
  auto pinned = instance("inst-gpu", model_b, {});
  pinned.gpu_mode = "selected";
  pinned.gpu_ids = {"nvidia-7"};
  auto strict = instance("inst-strict", model_a, {});
  strict.cpu_weights = "forbidden";
  ASSERT_TRUE(save_instance_records({strict, pinned}).ok());
  const auto board = hardware_board();
  ASSERT_EQ(board.plans.size(), 2u);
  const std::string forced = "Ce moteur ne permet pas de demander toutes les couches sur GPU sans ajustement automatique.";
  EXPECT_EQ(std::count(board.plans[0].unmet.begin(), board.plans[0].unmet.end(), forced), 1);
  // The absent card is said; the device-selection sentence is not added to it.
  const auto& unmet = board.plans[1].unmet;
  EXPECT_NE(std::find(unmet.begin(), unmet.end(), "nvidia-7 est absent"), unmet.end());
  EXPECT_EQ(std::find(unmet.begin(), unmet.end(),
                      "Le binaire prévu pour cette instance ne confirme pas la sélection d'un GPU."),
            unmet.end());
  // The pinned plan's card is not there: its launch binary is undetermined.
  EXPECT_EQ(board.caps[0].source, "binaire de lancement non déterminé");
  EXPECT_EQ(board.caps[0].gpu_select, FeatureSupport::unknown);
}

// One NVIDIA card (the stand-in library) and a package with the CUDA build:
// a processor plan on the developer's own executable beside a plan on the
// card gives two launch binaries.
TEST_F(HardwareBoardRows, ADeveloperExecutableBesideAGpuPlanGivesTwoBinaries) {
  test::write_file(data / "nvml-script", "driver 580.97\ndevice RTX 3060\ncc 8 6\ntotal 12884901888\nfree 10\n");
  env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
  platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  install_runtime_package_lookup(managed_runtime_package_facts);
  const std::string help = "-dev,  --device <dev1,dev2,..>   devices\n--list-devices   list\n";
  test::RuntimePackage p(data / "rt");
  p.main_executable("cpu/llama-server", "#!/bin/sh\necho '--threads N'\n");
  p.variant("nvidia", "cuda/llama-server", "#!/bin/sh\ncat <<'HELP'\n" + help + "HELP\n");
  p.write_manifest();
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "rt").string());
  const auto own = data / "own" / "llama-server";
  test::write_file(own, "#!/bin/sh\necho '--threads N'\n");
  std::filesystem::permissions(own, std::filesystem::perms::owner_all);
  env.set("MVD_LOCAL_RUNTIME_FILE", (data / "local-runtime.json").string());
  test::write_file(data / "local-runtime.json",
                   R"({"executable":")" + own.string() + R"(","developer_override":true,"backend":"cpu"})");

  auto gpu = instance("inst-gpu", model_b, {});
  gpu.gpu_mode = "selected";
  gpu.gpu_ids = {"nvidia-0"};
  ASSERT_TRUE(save_instance_records({instance("inst-cpu", model_a, {}), gpu}).ok());
  const auto board = hardware_board();
  // The processor plan alone starts the developer's executable.
  ASSERT_TRUE(save_instance_records({instance("inst-cpu", model_a, {})}).ok());
  const auto alone = hardware_board();
  install_runtime_package_lookup({});
  ASSERT_EQ(alone.caps.size(), 1u);
  EXPECT_EQ(alone.caps[0].source, "binaire " + own.string());
  ASSERT_EQ(board.devices.size(), 1u);
  EXPECT_EQ(board.devices[0].id, "nvidia-0");
  ASSERT_EQ(board.caps.size(), 1u);
  EXPECT_EQ(board.caps[0].source, "binaires de lancement différents");
  EXPECT_EQ(board.caps[0].gpu_select, FeatureSupport::unknown);
  // The processor build confirms no device selection, but that plan asks no card.
  for (const auto& plan : board.plans)
    EXPECT_EQ(std::count(plan.unmet.begin(), plan.unmet.end(),
                         "Le binaire prévu pour cette instance ne confirme pas la sélection d'un GPU."),
              0)
        << plan.instance_id;
}

TEST_F(HardwareBoardRows, InstancesOnSeveralGpusGoToTheMigrationCheck) {
  test::write_file(data / "deep.gguf", test::GgufBuilder().add_u32("llama.block_count", 40).bytes());
  auto three = instance("inst-3", (data / "deep.gguf").string(), {});
  three.gpu_mode = "selected";
  three.gpu_ids = {"nvidia-0", "nvidia-1", "nvidia-2"};
  auto one = instance("inst-1", model_a, {});
  one.gpu_mode = "selected";
  one.gpu_ids = {"nvidia-0"};
  ASSERT_TRUE(save_instance_records({one, three}).ok());
  const auto board = hardware_board();
  ASSERT_EQ(board.migrations.size(), 1u);
  const std::string why =
      "nvidia-0 est absent. nvidia-1 est absent. nvidia-2 est absent. Aucune autre carte et aucune mise en RAM ne "
      "sont proposées.";
  EXPECT_EQ(board.migrations[0], (MigrationRecord{"inst-3", false, why, std::nullopt}));
  const auto& unmet = board.plans[1].unmet;
  EXPECT_EQ(std::count(unmet.begin(), unmet.end(), why), 1);
}

TEST_F(HardwareBoardRows, TheBoardIsWrittenWithEveryKeyInOrder) {
  select({{"front", "mvd-local-gguf", model_a}});
  const auto text = write_hardware_board(hardware_board());
  const std::vector<std::string> keys = {
      R"({"plans":[{"instance_id":)", R"("model_file":)", R"("roles":["front"],"requested_gpu_ids":[],)",
      R"("selected_gpu_ids":)", R"("backend":)", R"("split":)", R"("cpu_weights":)", R"("context_tokens":)",
      R"("estimate":{"state":)", R"("weights":)", R"("context":null,"overhead":)", R"("margin":)", R"("available":)",
      R"("others":)", R"("note":)", R"("unmet":)", R"("reload":)", R"("signature":)", R"("ambiguity":)",
      R"("pending":)", R"(}],"caps":[{"runtime_id":"mvd-local-gguf","runtime_version":"b10793","gpu_select":)",
      R"("multi_gpu":"unknown","manual_split":"unknown","cpu_weights":)", R"("kv_cache":)", R"("experts":)",
      R"("observable":)", R"("restart_required":true,"scope":"instance","source":)", R"("local_controls":true}],)",
      R"("devices":[],"note":")", R"(","migrations":[]})"};
  std::size_t at = 0;
  for (const auto& k : keys) {
    const auto found = text.find(k, at);
    ASSERT_NE(found, std::string::npos) << k << "\nin " << text;
    at = found + k.size();
  }
  EXPECT_EQ(at, text.size());
}

HardwareChoice choice(std::string id, std::string role, std::string m, std::string action,
                      std::uint32_t context = 0) {
  HardwareChoice c;
  c.instance_id = std::move(id);
  c.role = std::move(role);
  c.model_file = std::move(m);
  c.action = std::move(action);
  c.context_tokens = context;
  return c;
}

TEST_F(HardwareBoardRows, RefusedChoicesSaveNothing) {
  auto other = instance("inst-b", model_b, {});
  ASSERT_TRUE(save_instance_records({instance("inst-a", model_a, {"front"}), other}).ok());
  select({{"front", "mvd-local-gguf", model_a}});
  const std::string before = placement_text();
  struct Case {
    HardwareChoice choice;
    std::string error;
  };
  const Case cases[] = {
      {choice("inst-a", "front", model_a, "apply", 300),
       "Contexte invalide : choisissez Auto ou une taille entre 512 et 1 048 576."},
      {choice("inst-zz", "front", model_a, "share"), "Instance introuvable. Actualisez le panneau."},
      {choice("inst-b", "front", model_b, "share"),
       "Ce rôle doit d\u2019abord utiliser le même modèle et runtime dans IA & Modèles."},
      {choice("inst-b", "front", model_a, "detach"), "Ce rôle n\u2019appartient pas à cette instance"},
      {[&] {
         auto c = choice("inst-a", "front", model_a, "apply");
         c.cpu_weights = "always";
         return c;
       }(),
       "Politique CPU inconnue"},
      {[&] {
         auto c = choice("inst-a", "front", model_a, "apply");
         c.offload_profile = " speed";
         return c;
       }(),
       "Profil inconnu."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = hardware_configure(c.choice);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.error);
    EXPECT_EQ(placement_text(), before);
  }

  // A task holds the model: refused before the store is even read.
  test::write_file(data / "model-placement.json", "{not json");
  model_use_adjust(model_a, true);
  const auto busy = hardware_configure(choice("inst-a", "front", model_a, "apply"));
  model_use_adjust(model_a, false);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.message(), "Disponible après la tâche.");
}

TEST_F(HardwareBoardRows, ChoicesChangeTheStoreAndAnswerTheNewBoard) {
  auto a = instance("inst-a", model_a, {"front"});
  a.gpu_mode = "selected";
  a.gpu_ids = {"nvidia-0"};
  a.cpu_weights = "forbidden";
  a.context_tokens = 4096;
  ASSERT_TRUE(save_instance_records({a}).ok());
  select({{"front", "mvd-local-gguf", model_a}, {"agent", "mvd-local-gguf", model_b}});

  // A new context only: the GPU choice and the policy stay, manual follows the ids.
  auto board = hardware_configure(choice("inst-a", "front", model_a, "apply", 8192));
  ASSERT_TRUE(board.ok()) << board.message();
  auto saved = load_instance_records();
  ASSERT_EQ(saved.size(), 2u);  // the agent's automatic instance is saved too
  EXPECT_EQ(saved[0].context_tokens, 8192u);
  EXPECT_EQ(saved[0].gpu_ids, (std::vector<std::string>{"nvidia-0"}));
  EXPECT_EQ(saved[0].cpu_weights, "forbidden");
  EXPECT_TRUE(saved[0].manual);
  EXPECT_EQ(saved[1].model_file, model_b);
  EXPECT_EQ(saved[1].roles, (std::vector<std::string>{"agent"}));
  ASSERT_EQ(board->plans.size(), 2u);
  EXPECT_EQ(board->plans[0].context_tokens, 8192u);

  // Detached from the right instance: no instance serves it at the next board.
  board = hardware_configure(choice("inst-a", "front", model_a, "detach"));
  ASSERT_TRUE(board.ok()) << board.message();
  EXPECT_TRUE(load_instance_records()[0].roles.empty());
  EXPECT_EQ(hardware_board().note, std::string(kNote) + " front reste associé à un modèle, sans instance");

  // Shared back onto it: the role returns and is no longer excluded.
  board = hardware_configure(choice("inst-a", "front", model_a, "share"));
  ASSERT_TRUE(board.ok()) << board.message();
  saved = load_instance_records();
  EXPECT_EQ(saved[0].roles, (std::vector<std::string>{"front"}));
  EXPECT_TRUE(saved[0].excluded_roles.empty());
}

TEST_F(HardwareBoardRows, AChoiceWithoutInstanceMakesOneAndNothingToChangeStillSyncs) {
  ASSERT_TRUE(save_instance_records({instance("inst-a", model_a, {})}).ok());
  // No selection yet: an apply by role and model makes the instance.
  auto board = hardware_configure(choice("", "vision", model_b, "apply"));
  ASSERT_TRUE(board.ok()) << board.message();
  ASSERT_EQ(board->plans.size(), 2u);
  EXPECT_EQ(board->plans[1].model_file, model_b);
  EXPECT_TRUE(board->plans[1].instance_id.starts_with("inst-")) << board->plans[1].instance_id;
  EXPECT_FALSE(board->plans[1].instance_id.starts_with("inst-auto-"));

  // The front role now bound to the first model: a choice that changes
  // nothing still saves the role it was given.
  select({{"front", "mvd-local-gguf", model_a}, {"vision", "mvd-local-gguf", model_b}});
  board = hardware_configure(choice("inst-a", "front", model_a, "apply"));
  ASSERT_TRUE(board.ok()) << board.message();
  EXPECT_EQ(load_instance_records()[0].roles, (std::vector<std::string>{"front"}));
}

// Offload profiles on a mixture-of-experts model (48 blocks, 128 experts)
// whose CUDA build keeps experts in system memory.
class HardwareOffloadStep : public HardwareBoardRows {
 protected:
  void SetUp() override {
    HardwareBoardRows::SetUp();
    test::RuntimePackage p(data / "rt");
    p.main_executable("cpu/llama-server", "#!/bin/sh\necho '--threads N'\n");
    p.variant("nvidia", "cuda/llama-server",
              "#!/bin/sh\ncat <<'HELP'\n-ngl, --n-gpu-layers N   layers\n--cpu-moe   all experts\n"
              "--n-cpu-moe N   experts of N layers\nHELP\n");
    p.write_manifest();
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "rt").string());
    moe = (data / "moe.gguf").string();
    test::write_file(moe, test::GgufBuilder().add_u32("qwen3moe.block_count", 48).add_u32("qwen3moe.expert_count", 128).bytes());
    dense = (data / "dense.gguf").string();
    test::write_file(dense, test::GgufBuilder().add_u32("llama.block_count", 32).bytes());
  }
  InstanceRecord on_cuda(const std::string& m, std::uint32_t layers) {
    auto r = instance("inst-m", m, {"front"});
    r.backend = "cuda";
    r.gpu_layers = layers;
    return r;
  }
  std::size_t backups() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data.path()))
      if (e.path().filename().string().starts_with("model-placement.backup-offload-")) ++n;
    return n;
  }
  std::string moe, dense;
};

TEST_F(HardwareOffloadStep, ProfilesSetTheirFields) {
  ASSERT_TRUE(save_instance_records({on_cuda(moe, 0)}).ok());
  struct Case {
    std::string model;
    std::uint32_t layers_before;
    std::string profile;
    std::uint32_t layers, moe_layers;
    bool moe_all;
  };
  const Case cases[] = {
      {moe, 24, "balanced", 24, 24, false}, {moe, 0, "balanced", 48, 24, false},
      {moe, 24, "context", 24, 42, false},  {moe, 0, "context", 48, 42, false},
      {dense, 10, "balanced", 24, 0, false}, {dense, 0, "context", 16, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.profile + " from " + std::to_string(c.layers_before));
    auto r = on_cuda(c.model, c.layers_before);
    ASSERT_TRUE(apply_offload_profile(r, c.profile).ok());
    EXPECT_EQ(r.offload_profile, c.profile);
    EXPECT_EQ(r.gpu_layers, c.layers);
    EXPECT_EQ(r.cpu_moe_layers, c.moe_layers);
    EXPECT_EQ(r.cpu_moe_all, c.moe_all);
  }
}

TEST_F(HardwareOffloadStep, RefusalsAndBackups) {
  ASSERT_TRUE(save_instance_records({on_cuda(moe, 0)}).ok());
  auto r = on_cuda(moe, 0);
  const auto untouched = r;
  EXPECT_EQ(apply_offload_profile(r, " speed").message(), "Profil inconnu.");
  EXPECT_EQ(apply_offload_profile(r, "Speed").message(), "Profil inconnu.");
  // A file whose block count is unknown: only "speed" is available.
  auto unknown = on_cuda(model_a, 0);
  EXPECT_EQ(apply_offload_profile(unknown, "balanced").message(),
            "Le nombre de couches ou le contrôle du binaire manque. Aucun placement partiel n\u2019est proposé.");
  EXPECT_EQ(r, untouched);
  EXPECT_EQ(backups(), 0u);

  ASSERT_TRUE(apply_offload_profile(r, "balanced").ok());
  EXPECT_EQ(backups(), 1u);
  // The same profile again changes nothing and copies nothing.
  ASSERT_TRUE(apply_offload_profile(r, "balanced").ok());
  EXPECT_EQ(backups(), 1u);

  // Through the configure command: the copy, then the saved profile.
  auto c = choice("inst-m", "front", moe, "apply");
  c.offload_profile = "context";
  auto board = hardware_configure(c);
  ASSERT_TRUE(board.ok()) << board.message();
  EXPECT_EQ(backups(), 2u);
  EXPECT_EQ(load_instance_records()[0].cpu_moe_layers, 42u);
}

}  // namespace
}  // namespace mvd::planning

namespace mvd::planning {
namespace {

// Through the real dispatcher: the board answered as written, a choice the
// reader refuses configures nothing, and the array form reads as the object.
TEST_F(HardwareBoardRows, TheToolAnswersTheBoardAndTheChoices) {
  ASSERT_TRUE(save_instance_records({instance("inst-a", model_a, {"front"})}).ok());
  select({{"front", "mvd-local-gguf", model_a}});
  const std::string before = placement_text();
  test::LineProcess tool({MVD_IPC_TOOL, "--nvml-library", (data / "no-nvml.so").string(), "--sys-root",
                          machine.sys().string(), "--share-root", machine.share().string(), "--proc-root",
                          machine.proc().string()});
  auto answer = tool.ask(R"({"id":1,"cmd":"hardware_board","args":{}})", 60000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"id":1,"ok":true,"value":)" + write_hardware_board(hardware_board()) + "}");

  answer = tool.ask(R"({"id":2,"cmd":"hardware_configure","args":{"choice":{"role":"front"}}})", 60000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("ok":false)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find("choice"), std::string::npos) << *answer;
  EXPECT_EQ(placement_text(), before);

  answer = tool.ask(R"({"id":3,"cmd":"hardware_configure","args":{"choice":["inst-a","front",")" + model_a +
                        R"(",null,"",2048,"apply"]}})",
                    60000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("ok":true)"), std::string::npos) << *answer;
  const std::string from_array = placement_text();
  ASSERT_EQ(load_instance_records()[0].context_tokens, 2048u);

  test::write_file(data / "model-placement.json", before);
  answer = tool.ask(R"({"id":4,"cmd":"hardware_configure","args":{"choice":{"instance_id":"inst-a","role":"front",)"
                    R"("model_file":")" + model_a + R"(","context_tokens":2048,"action":"apply"}}})",
                    60000);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, R"({"id":4,"ok":true,"value":)" + write_hardware_board(hardware_board()) + "}");
  EXPECT_EQ(load_instance_records(), codec::from_text<PlacementFile>(from_array).value().instances);
}

}  // namespace
}  // namespace mvd::planning
