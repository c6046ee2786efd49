// Accepting the split proposed for an instance saved on two GPUs, on a
// machine of two stand-in NVIDIA cards (the fake NVML library) and a
// runtime package whose CUDA build lists both and offers the split options.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include "hardware/gpu_inventory.hpp"
#include "hardware/placement_store.hpp"
#include "models/benchmarks/benchmark_records.hpp"
#include "planning/runtime_probes.hpp"
#include "planning/two_gpu_migration.hpp"
#include "platform/nvml.hpp"
#include "runtime/runtime_fixture.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "support/fake_sysfs.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"

namespace mvd::planning {
namespace {

namespace fs = std::filesystem;

// The card names match those in the NVML script of SetUp, and both devices are listed whatever
// CUDA_VISIBLE_DEVICES says. The split options in the help are what lets this build take a
// placement over two cards.
constexpr const char* kCudaBuild =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  --help) cat <<'HELP'\n"
    "-dev,  --device <dev1,dev2,..>   devices\n"
    "--list-devices                  print the devices\n"
    "-sm,   --split-mode {none,layer,row}\n"
    "-ts,   --tensor-split N0,N1\n"
    "-ngl,  --gpu-layers, --n-gpu-layers N   layers\n"
    "-fit,  --fit [on|off]           fit\n"
    "HELP\n"
    "  ;;\n"
    "  --list-devices) echo 'CUDA0: RTX 3060 (12288 MiB)'; echo 'CUDA1: RTX 4090 (24564 MiB)';;\n"
    "esac\n";

// Accepts a number and an optional second number, such as model-placement.backup-1700.json or
// model-placement.backup-1700-2.json, and nothing before or after, since regex_match tests the
// whole name.
const std::regex kBackupName(R"(model-placement\.backup-[0-9]+(-[0-9]+)?\.json)");

class TwoGpuMigration : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    machine.write_proc("meminfo", "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\nSwapTotal: 0 kB\n");
    // The totals are 12 GiB and 24 GiB, a ratio of 1 to 2; this is where the shares {1, 2}
    // expected by the tests come from.
    test::write_file(data / "nvml-script", "driver 580.97\ndevice RTX 3060\ncc 8 6\ntotal 12884901888\nfree 10\n"
                                           "device RTX 4090\ncc 8 9\ntotal 25769803776\nfree 10\n");
    env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
    // This override and the lookup below last beyond the fixture, so TearDown has to take both
    // back.
    platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
    install_runtime_package_lookup(managed_runtime_package_facts);
    test::RuntimePackage p(data / "rt");
    p.main_executable("cpu/llama-server", "#!/bin/sh\necho '--threads N'\n");
    p.variant("nvidia", "cuda/llama-server", kCudaBuild);
    p.write_manifest();
    env.set("MVD_MANAGED_RUNTIME_DIR", (data / "rt").string());
    env.set("MVD_MODEL_PLACEMENT", placement().string());
    env.set("MVD_MODEL_BENCHMARK", (data / "model-benchmark.json").string());
    model = gguf("model.gguf", 32);
    deep = gguf("deep.gguf", 80);
  }
  void TearDown() override {
    // A test that stops at a failed assertion may leave its hook set, and that hook refers to a
    // local counter that is already gone. It is removed here before later code can save.
    set_placement_edit_hook({});
    install_runtime_package_lookup({});
    platform::set_nvml_library_for_tests("");
    RuntimeTest::TearDown();
  }
  std::string gguf(const std::string& name, std::uint32_t blocks) {
    test::write_file(data / name, test::GgufBuilder().add_u32("llama.block_count", blocks).bytes());
    return (data / name).string();
  }
  fs::path placement() const { return data / "model-placement.json"; }
  // The cpu backend is what makes an instance with two ids need a migration; with one id it
  // applies as it is. The split fields stay at their defaults.
  static InstanceRecord on_cards(std::string id, std::string m, std::vector<std::string> ids) {
    InstanceRecord r;
    r.id = std::move(id);
    r.model_file = std::move(m);
    r.runtime_id = "mvd-local-gguf";
    r.gpu_mode = "selected";
    r.gpu_ids = std::move(ids);
    r.cpu_weights = "auto";
    r.backend = "cpu";
    r.context_tokens = 8192;
    return r;
  }
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data.path()))
      if (e.path().filename().string().starts_with("model-placement.backup-")) out.push_back(e.path().string());
    return out;
  }
  // The mode follows the shares: no shares give an empty mode, any shares give "layer". Both cards
  // are named even for a cpu record, so only the backend, shares and layers tell the placements of
  // one model apart.
  static BenchRecord bench(std::string m, std::string key, std::string backend, std::vector<std::uint32_t> split,
                           std::uint32_t layers) {
    BenchRecord r;
    r.model_path = std::move(m);
    r.tuning_key = std::move(key);
    r.backend = std::move(backend);
    r.gpu_ids = {"nvidia-0", "nvidia-1"};
    r.split_mode = split.empty() ? "" : "layer";
    r.tensor_split = std::move(split);
    r.gpu_layers = layers;
    return r;
  }

  test::FakeSysfs machine;
  std::string model, deep;
};

TEST_F(TwoGpuMigration, AnAcceptedSplitIsOneWriteAfterACopy) {
  const auto other = gguf("other.gguf", 16);
  ASSERT_TRUE(save_instance_records({on_cards("inst-1", other, {"nvidia-0"}),
                                     on_cards("inst-2", model, {"nvidia-0", "nvidia-1"})})
                  .ok());
  ASSERT_TRUE(save_model_placement({model, "single", "cpu", {"nvidia-0"}, "", {}, 0, 4096, true}).ok());
  ASSERT_TRUE(save_model_placement({other, "single", "cuda", {"nvidia-0"}, "", {}, 16, 4096, true}).ok());
  // Three records for three outcomes: "same" has the values about to be accepted, "old" is the
  // same model with another placement, and "else" is another model.
  save_benchmark_records({bench(model, "same", "cuda", {1, 2}, 32), bench(model, "old", "cpu", {}, 0),
                          bench(other, "else", "cpu", {}, 0)});
  const std::string before = test::read_file(placement());

  std::atomic<int> edits{0};
  // The hook is in place only around the call, so the setup saves are not counted. A second edit
  // would leave a moment with the instances changed and the placement not.
  set_placement_edit_hook([&] { ++edits; });
  const auto board = accept_multi_migration("inst-2");
  set_placement_edit_hook({});
  ASSERT_TRUE(board.ok()) << board.message();
  EXPECT_EQ(edits.load(), 1) << "the instances and the placement are saved together";
  // The fresh board: the instance now applies, so no migration is left.
  EXPECT_TRUE(board->migrations.empty());

  const auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(fs::path(copies[0]).filename().string(), kBackupName)) << copies[0];
  EXPECT_EQ(test::read_file(copies[0]), before);

  const auto file = codec::from_text<PlacementFile>(test::read_file(placement()));
  ASSERT_TRUE(file.ok()) << file.message();
  auto changed = on_cards("inst-2", model, {"nvidia-0", "nvidia-1"});
  changed.backend = "cuda";
  changed.split_mode = "layer";
  changed.tensor_split = {1, 2};
  changed.gpu_layers = 32;
  changed.manual = true;
  EXPECT_EQ(file->instances,
            (std::vector<InstanceRecord>{on_cards("inst-1", other, {"nvidia-0"}), changed}));
  // The model's earlier "single" record is replaced, not joined by a second one, and the new one
  // comes last although the old one was saved first. Its context is the instance's 8192, not the
  // 4096 of the old record.
  EXPECT_EQ(file->placements,
            (std::vector<SavedPlacement>{{other, "single", "cuda", {"nvidia-0"}, "", {}, 16, 4096, true},
                                         {model, "multi", "cuda", {"nvidia-0", "nvidia-1"}, "layer", {1, 2}, 32, 8192,
                                          true}}));

  std::vector<std::pair<std::string, bool>> stale;
  // A measurement goes stale only for the model that moved, and only when its values differ from
  // the new placement.
  for (const auto& r : load_benchmark_file().records) stale.emplace_back(r.tuning_key, r.stale);
  EXPECT_EQ(stale, (std::vector<std::pair<std::string, bool>>{{"same", false}, {"old", true}, {"else", false}}));

  // Accepted once, the saved placement applies: nothing more to accept.
  const auto again = accept_multi_migration("inst-2");
  // With nothing to accept the call fails with an empty message and makes no second copy.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.message(), "");
  EXPECT_EQ(backups().size(), 1u);
}

TEST_F(TwoGpuMigration, RefusalsWriteNothing) {
  ASSERT_TRUE(save_instance_records({on_cards("inst-1", model, {"nvidia-0"}),
                                     on_cards("inst-deep", deep, {"nvidia-0", "nvidia-1"}),
                                     on_cards("inst-gone", model, {"nvidia-0", "nvidia-5"})})
                  .ok());
  const std::string before = test::read_file(placement());
  const std::string cpu = "Le backend enregistré cpu n'a pas de répartition multi-GPU.";
  struct Case {
    const char* id;
    std::string error;
  };
  // Ids are compared with their case, so INST-1 is unknown. An instance on one card fails with an
  // empty text, as it needs no change; the last two repeat the explanation of the verdict.
  const Case cases[] = {
      {"inst-9", "Instance introuvable. Actualisez le panneau."},
      {"INST-1", "Instance introuvable. Actualisez le panneau."},
      {"inst-1", ""},
      {"inst-deep",
       cpu + " Ce backend ne peut pas placer toutes les couches sur les GPU. Aucun basculement vers la RAM n'est "
             "proposé."},
      {"inst-gone", "nvidia-5 est absent. Aucune autre carte et aucune mise en RAM ne sont proposées."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto result = accept_multi_migration(c.id);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), c.error);
    EXPECT_EQ(test::read_file(placement()), before);
    EXPECT_TRUE(backups().empty());
  }
}

TEST_F(TwoGpuMigration, WithoutThePlacementFileNothingIsWritten) {
  // The store still reads its older generation, but the file itself is gone.
  ASSERT_TRUE(save_instance_records({on_cards("inst-2", model, {"nvidia-0", "nvidia-1"})}).ok());
  // The second save makes the first one the older generation, which is what remains to be read
  // after the removal.
  ASSERT_TRUE(save_instance_records({on_cards("inst-2", model, {"nvidia-0", "nvidia-1"})}).ok());
  fs::remove(placement());
  // Shows that the instance can still be found, so the failure below comes from the missing file
  // and not from an unknown id.
  ASSERT_EQ(load_instance_records().size(), 1u);
  const auto result = accept_multi_migration("inst-2");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "Le fichier de placement est introuvable.");
  EXPECT_FALSE(fs::exists(placement()));
  EXPECT_TRUE(backups().empty());
}

TEST_F(TwoGpuMigration, ACopyThatCannotBeWrittenChangesNothing) {
  std::vector<InstanceRecord> many;
  // The padding brings the file past 4096 bytes, well over the 1024-byte limit set below, so a
  // full copy cannot fit.
  for (int i = 0; i < 40; ++i) many.push_back(on_cards("inst-x" + std::to_string(i), model, {"nvidia-0"}));
  many.push_back(on_cards("inst-2", model, {"nvidia-0", "nvidia-1"}));
  ASSERT_TRUE(save_instance_records(many).ok());
  const std::string before = test::read_file(placement());
  ASSERT_GT(before.size(), 4096u);
  // The builds' texts read once before the limit, as a running program has them.
  ASSERT_EQ(probe_runtime_backends({"cuda"}).size(), 1u);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write passes the limit; with it ignored, the
  // write fails with an error that the code can report.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit goes down. The hard one stays, so the old value can be set again without
  // privileges.
  rlimit small = saved;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is checked only after the limit and the handler are back, because an assertion that
  // returns early would leave both changed for the tests that follow.
  const auto result = accept_multi_migration("inst-2");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.message(), "La sauvegarde de l'ancien réglage a échoué. Aucun changement.");
  EXPECT_EQ(test::read_file(placement()), before);
  EXPECT_TRUE(backups().empty());
}

// Through the real dispatcher, the cards read from NVML by the tool itself.
TEST_F(TwoGpuMigration, TheToolAnswersTheNewBoard) {
  ASSERT_TRUE(save_instance_records({on_cards("inst-2", model, {"nvidia-0", "nvidia-1"})}).ok());
  // The tool is a process of its own, so the library override of SetUp does not reach it; the
  // library and the folders are passed as arguments.
  test::LineProcess tool({MVD_IPC_TOOL, "--nvml-library", FAKE_NVML_PATH, "--sys-root", machine.sys().string(),
                          "--share-root", machine.share().string(), "--proc-root", machine.proc().string()});
  const auto answer = tool.ask(R"({"id":1,"cmd":"accept_multi_migration","args":{"instanceId":"inst-2"}})", 60000);
  ASSERT_TRUE(answer.has_value());
  // The middle of the answer is not compared; the empty migrations at its end show that the
  // instance now applies.
  EXPECT_TRUE(answer->starts_with(R"({"id":1,"ok":true,"value":{"plans":[)")) << *answer;
  EXPECT_TRUE(answer->ends_with(R"("migrations":[]}})")) << *answer;
  const auto saved = load_instance_records();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].backend, "cuda");
  EXPECT_EQ(saved[0].tensor_split, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(backups().size(), 1u);
}

}  // namespace
}  // namespace mvd::planning
