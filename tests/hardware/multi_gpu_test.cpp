// The multi-GPU choice over GPU lists and real store files in a scratch
// data folder, and once through the real dispatcher over a stand-in NVIDIA
// library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "hardware/multi_gpu.hpp"
#include "hardware/role_instances.hpp"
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
// The text is repeated here rather than taken from the program, so a change of wording there fails
// the tests that compare answers.
constexpr const char* kUnavailable = "Configuration multi-GPU indisponible";
constexpr const char* kSeveral = "Plusieurs instances de ce modèle : sélectionnez une instance précise.";

// The defaults describe a device that qualifies for the pair, so a table row spells out only the
// property that should disqualify it.
GpuDevice gpu(std::string id, std::string name, std::string vendor = "nvidia", std::string backend = "cuda",
              bool compatible = true) {
  GpuDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.vendor = std::move(vendor);
  d.backend = std::move(backend);
  d.compatible = compatible;
  return d;
}

// A missing pair becomes the single word "absent", which no device id in the table uses. It also
// keeps the size at one, and the table loop relies on that to tell a pair (two ids) from none.
std::vector<std::string> ids_of(const std::optional<std::vector<GpuDevice>>& pair) {
  return pair ? gpu_entry_ids(*pair) : std::vector<std::string>{"absent"};
}

TEST(MultiGpu, PairTable) {
  struct Case {
    std::vector<GpuDevice> devices;
    std::vector<std::string> pair;
  };
  // A pair exists only when exactly two devices qualify: one, none or three give nothing. Devices
  // that are Intel by name, use another backend, are incompatible or come from another vendor are
  // dropped before counting, so five devices can still yield nvidia-0 and nvidia-4. The order
  // follows the number, not the text: nvidia-2 comes before nvidia-10.
  const Case cases[] = {
      {{gpu("nvidia-0", "A"), gpu("nvidia-1", "B"), gpu("nvidia-2", "C")}, {"absent"}},
      {{gpu("nvidia-0", "A")}, {"absent"}},
      {{}, {"absent"}},
      {{gpu("nvidia-10", "A"), gpu("nvidia-2", "B")}, {"nvidia-2", "nvidia-10"}},
      {{gpu("x-1", "A"), gpu("y-1", "B")}, {"x-1", "y-1"}},  // equal numbers keep inventory order
      {{gpu("nvidia-0", "A"), gpu("nvidia-1", "Intel Arc", "NVIDIA"), gpu("nvidia-2", "B", "NVIDIA")},
       {"nvidia-0", "nvidia-2"}},
      {{gpu("nvidia-0", "A"), gpu("nvidia-1", "B", "nvidia", "vulkan"), gpu("nvidia-2", "C", "nvidia", "cuda", false),
        gpu("amd-3", "D", "amd"), gpu("nvidia-4", "E")},
       {"nvidia-0", "nvidia-4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids_of(cuda_gpu_pair(c.devices)), c.pair);
    // The offer shown to the user must agree with the pair function, so both are checked against
    // the same row.
    EXPECT_EQ(gpu_options_for_model("/none.gguf", c.devices).available, c.pair.size() == 2);
  }
  // Either the vendor or the name is enough, in any letter case. That is why an Intel Arc listed
  // under NVIDIA is left out of the pair above.
  EXPECT_TRUE(is_intel_gpu("INTEL", "x"));
  EXPECT_TRUE(is_intel_gpu("nvidia", "Some INTEL card"));
  EXPECT_FALSE(is_intel_gpu("nvidia", "RTX"));
}

TEST(MultiGpu, NamesAndNumbers) {
  // Surrounding blanks go first, then repeated "NVIDIA " prefixes, then repeated "GeForce " ones.
  // The order shows in "GeForce NVIDIA RTX", which keeps its NVIDIA because that step is already
  // over. Matching is case-sensitive, and a bare "NVIDIA" stays so that the name does not become
  // empty.
  const std::pair<const char*, const char*> names[] = {
      {" \t NVIDIA GeForce RTX 3060 \n", "RTX 3060"},
      {"NVIDIA NVIDIA RTX A4000", "RTX A4000"},
      {"GeForce GeForce GTX 1080", "GTX 1080"},
      {"nvidia geforce rtx 3060", "nvidia geforce rtx 3060"},
      {"GeForce NVIDIA RTX", "NVIDIA RTX"},
      {"NVIDIA", "NVIDIA"},
      {"   ", ""},
  };
  for (const auto& [in, out] : names) EXPECT_EQ(short_gpu_name(in), out) << in;
  // The number is what follows the last dash, or the whole id if there is none: "a-1-2" gives 2
  // and "7" gives 7. Anything unreadable or too large gives 4294967295, the largest 32-bit value,
  // so such ids sort last. An id really numbered 4294967295 cannot be told from an unreadable one.
  const std::pair<const char*, std::uint32_t> numbers[] = {
      {"nvidia-0", 0},          {"amd-12", 12},          {"nvidia-", 4294967295u}, {"nvidia-x", 4294967295u},
      {"7", 7},                 {"nvidia-+3", 3},        {"nvidia-4294967295", 4294967295u},
      {"nvidia-4294967296", 4294967295u}, {"a-1-2", 2}, {"nvidia-1a", 4294967295u}, {"", 4294967295u},
  };
  for (const auto& [id, n] : numbers) EXPECT_EQ(gpu_id_number(id), n) << id;
  EXPECT_EQ(placement_restore_error("x"), "Échec de restauration du placement : x");
}

// Gives each test its own data folder with one model file and no placement file yet, so the
// store's real load and save code runs without touching the user's data.
class MultiGpuStore : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", data.path().string());
    // A value inherited from the caller's environment could send the store to another file than
    // the one path() looks at.
    env.unset("MVD_MODEL_PLACEMENT");
    test::write_file(data / "m" / "a.gguf", "a");
    model = (data / "m" / "a.gguf").string();
  }
  fs::path path() const { return data / "model-placement.json"; }
  // The marker separates a file that was never created from one that is there but empty.
  std::string bytes() const { return fs::exists(path()) ? test::read_file(path()) : std::string("<none>"); }

  const std::vector<GpuDevice> two{gpu("nvidia-0", "NVIDIA GeForce RTX 4090"), gpu("nvidia-1", "NVIDIA RTX A4000")};
  // Members are destroyed in reverse order, so the environment object goes first, while the folder
  // its variables point to still exists.
  test::TempDir data;
  test::ScopedEnv env;
  std::string model;
};

TEST_F(MultiGpuStore, RefusedChoicesWriteNothing) {
  const std::vector<GpuDevice> three{two[0], two[1], gpu("nvidia-2", "C")};
  // The first entry has a valid mode but three GPUs, hence no pair. The others have a good pair
  // and a bad mode: the words are matched exactly, so "Multi" and "SINGLE" are refused like the
  // empty string.
  for (const auto& [mode, devices] : {std::pair<std::string, std::vector<GpuDevice>>{"multi", three},
                                      {"Multi", two}, {"", two}, {"SINGLE", two}}) {
    const auto r = select_gpu_mode(model, mode, devices);
    ASSERT_FALSE(r.ok()) << mode;
    EXPECT_EQ(r.message(), kUnavailable);
    EXPECT_EQ(bytes(), "<none>") << mode;
  }
}

// Follows one instance through three choices to show which fields a choice owns and which belong
// to the user. The id from the first choice must survive to the end, since a new id would mean the
// record was replaced instead of edited.
TEST_F(MultiGpuStore, MultiThenMultiThenSingle) {
  auto answer = select_gpu_mode(model, "multi", two);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->mode, "multi");
  EXPECT_EQ(answer->gpus, (std::vector<GpuOption>{{"nvidia-0", "RTX 4090"}, {"nvidia-1", "RTX A4000"}}));
  EXPECT_EQ(answer->single_action, "Utiliser la RTX 4090 uniquement");
  EXPECT_EQ(answer->unavailable, kUnavailable);
  auto file = PlacementFile::load();
  ASSERT_EQ(file.placements.size(), 1u);
  ASSERT_EQ(file.instances.size(), 1u);
  const auto id = file.instances[0].id;
  // The digits differ from run to run, so only the shape of the id is checked.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(^inst-\d+-\d+$)"))) << id;
  EXPECT_EQ(file.instances[0].gpu_ids, (std::vector<std::string>{"nvidia-0", "nvidia-1"}));
  EXPECT_EQ(file.instances[0].gpu_mode, "selected");

  // Roles and a context the user set stay through both choices.
  file.instances[0].roles = {"agent"};
  // 4096 differs from the placement's 8192, so the checks after the next choice can tell whether
  // the context was kept or overwritten.
  file.instances[0].context_tokens = 4096;
  file.instances[0].cpu_weights = "forbidden";
  ASSERT_TRUE(save_instance_records(file.instances).ok());
  ASSERT_TRUE(select_gpu_mode(model, "multi", two).ok());
  file = PlacementFile::load();
  ASSERT_EQ(file.placements.size(), 1u);
  ASSERT_EQ(file.instances.size(), 1u);
  EXPECT_EQ(file.instances[0].id, id);
  // Choosing "multi" again overwrites the context with the placement's 8192, while the CPU weights
  // setting is left as it was.
  EXPECT_EQ(file.instances[0].context_tokens, 8192u) << "the placement's context";
  EXPECT_EQ(file.instances[0].cpu_weights, "forbidden");
  // Set back to 4096 so that the "single" choice can be seen leaving the context alone, unlike
  // "multi".
  file.instances[0].context_tokens = 4096;
  ASSERT_TRUE(save_instance_records(file.instances).ok());

  answer = select_gpu_mode(model, "single", two);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(answer->mode, "single");
  file = PlacementFile::load();
  // "single" removes the placement but keeps the instance. The fields that describe the GPU split
  // return to their defaults, while id, roles and context remain.
  EXPECT_TRUE(file.placements.empty());
  ASSERT_EQ(file.instances.size(), 1u);
  const auto& r = file.instances[0];
  EXPECT_EQ(r.id, id);
  EXPECT_EQ(r.roles, std::vector<std::string>{"agent"});
  EXPECT_EQ(r.context_tokens, 4096u);
  EXPECT_EQ(r.gpu_mode, "auto");
  EXPECT_TRUE(r.gpu_ids.empty());
  EXPECT_TRUE(r.tensor_split.empty());
  EXPECT_EQ(r.backend, "");
  EXPECT_EQ(r.split_mode, "");
  EXPECT_EQ(r.gpu_layers, 0u);
  EXPECT_FALSE(r.manual);
}

TEST_F(MultiGpuStore, TwoInstancesOfOneFileAreRefused) {
  InstanceRecord x;
  x.id = "inst-auto-1";
  x.model_file = model;
  InstanceRecord y = x;
  y.id = "inst-auto-2";
  // The extra "." makes the path differ as text while naming the same file. Both records must
  // still count as instances of one model, so neither choice can tell which one to change.
  y.model_file = (data / "m" / "." / "a.gguf").string();
  ASSERT_TRUE(save_instance_records({x, y}).ok());
  // The refusal is compared with the file's full bytes, because even a rewrite with the same
  // meaning would count as a change.
  const auto before = bytes();
  for (const char* mode : {"multi", "single"}) {
    const auto r = select_gpu_mode(model, mode, two);
    ASSERT_FALSE(r.ok()) << mode;
    EXPECT_EQ(r.message(), kSeveral);
    EXPECT_EQ(bytes(), before) << mode;
  }
}

TEST_F(MultiGpuStore, OfferedGpusFollowTheSavedPlacement) {
  SavedPlacement saved;
  saved.model_file = model;
  saved.mode = "multi";
  // Saved in reverse of the numeric order, so the answer shows whether the saved order or the
  // inventory's pair was used.
  saved.gpu_ids = {"nvidia-1", "nvidia-0"};
  saved.manual = true;
  ASSERT_TRUE(save_model_placement(saved).ok());
  const auto ids = [](const GpuModeOptions& o) {
    std::vector<std::string> out;
    for (const auto& g : o.gpus) out.push_back(g.id);
    return out;
  };
  auto o = gpu_options_for_model(model, two);
  EXPECT_EQ(o.mode, "multi");
  EXPECT_EQ(ids(o), (std::vector<std::string>{"nvidia-1", "nvidia-0"})) << "the saved order";
  EXPECT_EQ(o.single_action, "Utiliser la RTX A4000 uniquement");

  // nvidia-1 is no longer present, so the saved list cannot be offered as a whole and the pair
  // found now, nvidia-0 and nvidia-5, takes its place. The mode still reports what was saved.
  const std::vector<GpuDevice> moved{gpu("nvidia-0", "A"), gpu("nvidia-5", "B")};
  o = gpu_options_for_model(model, moved);
  EXPECT_EQ(o.mode, "multi");
  EXPECT_EQ(ids(o), (std::vector<std::string>{"nvidia-0", "nvidia-5"})) << "one is gone: the current pair";

  // With one GPU there is neither a saved list nor a pair to offer, yet the mode stays "multi".
  // The button text is built around an empty name, hence the two spaces expected below.
  o = gpu_options_for_model(model, {gpu("nvidia-0", "A")});
  EXPECT_EQ(o.mode, "multi");
  EXPECT_TRUE(o.gpus.empty());
  EXPECT_FALSE(o.available);
  EXPECT_EQ(o.single_action, "Utiliser la  uniquement");
  EXPECT_EQ(gpu_options_for_model("", {}).mode, "single");
}

TEST_F(MultiGpuStore, SavedDeviceNamesAreShortAndOnePerId) {
  test::TempDir scratch;
  // Devices are numbered by their order in the script: the RTX 4090 is nvidia-0 and the RTX A4000
  // is nvidia-1.
  test::write_file(scratch / "script", "driver 580.97\ndevice NVIDIA GeForce RTX 4090\ncc 8 9\ntotal 1000\nfree 10\n"
                                       "device NVIDIA RTX A4000\ncc 8 6\ntotal 1000\nfree 10\n");
  env.set("FAKE_NVML_SCRIPT", (scratch / "script").string());
  env.set("MVD_MANAGED_RUNTIME_DIR", (scratch / "none").string());
  platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  SavedPlacement saved;
  saved.model_file = model;
  saved.mode = "multi";
  // nvidia-7 has no device in the script. It must be skipped without leaving a blank entry, and
  // the other two must keep the saved order, A4000 first.
  saved.gpu_ids = {"nvidia-1", "nvidia-7", "nvidia-0"};
  saved.manual = true;
  ASSERT_TRUE(save_model_placement(saved).ok());
  EXPECT_EQ(saved_multi_gpu_devices(model), (std::vector<std::string>{"RTX A4000", "RTX 4090"}));
  EXPECT_TRUE(saved_multi_gpu_devices((data / "m" / "other.gguf").string()).empty());
  platform::set_nvml_library_for_tests("");
}

// A GPU choice and a launcher's instance save at the same moment: the
// launcher waits for the choice and both are in the file.
TEST_F(MultiGpuStore, AChoiceAndALaunchAtOnceBothSurvive) {
  test::write_file(data / "m" / "b.gguf", "b");
  InstanceRecord launched;
  launched.id = "inst-launch";
  launched.model_file = (data / "m" / "b.gguf").string();
  launched.runtime_id = "mvd-local-gguf";
  // The launcher's own save can reach the hook as well. Counting the calls lets the first one
  // alone start a thread; a second start would assign over a thread that is still joinable, which
  // ends the program.
  std::atomic<int> calls{0};
  std::atomic<bool> launch_done{false};
  // Starts as true so that a hook that never ran cannot pass as a launch that waited.
  bool early = true;
  std::thread launcher;
  set_placement_edit_hook([&] {
    if (calls.fetch_add(1) != 0) return;
    launcher = std::thread([&] {
      EXPECT_TRUE(add_instance_record(launched).ok());
      launch_done = true;
    });
    // Leaves the launcher time to finish if nothing holds it back. The flag is read while the
    // choice is still in progress, so a true value means the save did not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    early = launch_done;
  });
  const auto chosen = select_gpu_mode(model, "multi", two);
  // Joined only after the choice has returned: the launcher waits for the choice, so joining
  // inside the hook would block both for good.
  launcher.join();
  // The hook captures locals by reference and the launcher may still call it, so it is removed
  // after the join and before those locals go out of scope.
  set_placement_edit_hook({});
  ASSERT_TRUE(chosen.ok()) << chosen.message();
  EXPECT_FALSE(early) << "the launch waited for the choice";
  const auto file = PlacementFile::load();
  ASSERT_EQ(file.placements.size(), 1u);
  ASSERT_EQ(file.instances.size(), 2u);
  EXPECT_EQ(file.instances[0].gpu_ids, (std::vector<std::string>{"nvidia-0", "nvidia-1"}));
  // The whole record is compared, which shows that the choice neither dropped nor altered the
  // launcher's fields.
  EXPECT_EQ(file.instances[1], launched);
}

// The choice through the real dispatcher: the answer and the file's bytes.
TEST(MultiGpuTool, MultiThroughTheTool) {
  test::TempDir scratch;
  test::FakeSysfs machine;
  test::gpu_runtime_package(scratch / "package", true, false);
  test::write_file(scratch / "script", "driver 580.97\ndevice NVIDIA GeForce RTX 4090\ncc 8 9\ntotal 1000\nfree 10\n"
                                       "device NVIDIA GeForce RTX 3090\ncc 8 6\ntotal 1000\nfree 10\n");
  test::write_file(scratch / "m" / "a.gguf", "a");
  const auto model = (scratch / "m" / "a.gguf").string();
  test::ScopedEnv env;
  // The variables must be in place before the tool starts, because a child process receives its
  // environment at launch.
  env.set("MVD_DATA_DIR", (scratch / "data").string());
  env.set("MVD_MODEL_PLACEMENT", (scratch / "data" / "model-placement.json").string());
  env.set("MVD_MANAGED_RUNTIME_DIR", (scratch / "package").string());
  env.set("FAKE_NVML_SCRIPT", (scratch / "script").string());
  // The library and the three roots are passed as arguments, since an override made inside the
  // test process would not reach the separate program.
  test::LineProcess tool({MVD_IPC_TOOL, "--nvml-library", FAKE_NVML_PATH, "--sys-root", machine.sys().string(),
                          "--share-root", machine.share().string(), "--proc-root", machine.proc().string()});
  auto line = tool.ask(R"({"id":1,"cmd":"model_gpu_options","args":{"modelFile":")" + model + R"("}})", 30000);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"id":1,"ok":true,"value":{"mode":"single","available":true,"backend":"cuda","gpus":[)"
                   R"({"id":"nvidia-0","name":"RTX 4090"},{"id":"nvidia-1","name":"RTX 3090"}],)"
                   R"("single_action":"Utiliser la RTX 4090 uniquement",)"
                   R"("unavailable":"Configuration multi-GPU indisponible"}})");
  // The same case-sensitive rule as in the store tests, now seen through the dispatcher: the
  // refusal comes back as an error line and no file appears.
  line = tool.ask(R"({"id":2,"cmd":"model_gpu_select","args":{"modelFile":")" + model + R"(","mode":"Multi"}})",
                  30000);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"id":2,"ok":false,"error":"Configuration multi-GPU indisponible"})");
  EXPECT_FALSE(fs::exists(scratch / "data" / "model-placement.json"));
  // Leaves out "mode" altogether. This is a different failure from a wrong mode, so only the
  // refusal and the argument's name are checked, not the full text.
  line = tool.ask(R"({"id":3,"cmd":"model_gpu_select","args":{"modelFile":")" + model + R"("}})", 30000);
  ASSERT_TRUE(line.has_value());
  EXPECT_NE(line->find(R"("ok":false)"), std::string::npos) << *line;
  EXPECT_NE(line->find("mode"), std::string::npos) << "the missing argument is named: " << *line;

  line = tool.ask(R"({"id":4,"cmd":"model_gpu_select","args":{"modelFile":")" + model + R"(","mode":"multi"}})",
                  30000);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"id":4,"ok":true,"value":{"mode":"multi","available":true,"backend":"cuda","gpus":[)"
                   R"({"id":"nvidia-0","name":"RTX 4090"},{"id":"nvidia-1","name":"RTX 3090"}],)"
                   R"("single_action":"Utiliser la RTX 4090 uniquement",)"
                   R"("unavailable":"Configuration multi-GPU indisponible"}})");
  std::string text = test::read_file(scratch / "data" / "model-placement.json");
  std::smatch id;
  // The generated id is the one part of the file that varies, so it is swapped for a fixed word
  // before the comparison. The pattern includes the quotes, which is why the replacement puts them
  // back.
  ASSERT_TRUE(std::regex_search(text, id, std::regex(R"("inst-\d+-\d+")"))) << text;
  text.replace(id.position(0), id.length(0), "\"ID\"");
  // The exact text fixes key order, indentation and default values, so a change to the file format
  // shows up here. The placement and the instance carry the same GPU list, split, layers and
  // context, with one tensor_split entry per GPU.
  EXPECT_EQ(text, "{\n"
                  "  \"placements\": [\n"
                  "    {\n"
                  "      \"model_file\": \"" + model + "\",\n"
                  "      \"mode\": \"multi\",\n"
                  "      \"backend\": \"cuda\",\n"
                  "      \"gpu_ids\": [\n"
                  "        \"nvidia-0\",\n"
                  "        \"nvidia-1\"\n"
                  "      ],\n"
                  "      \"split_mode\": \"layer\",\n"
                  "      \"tensor_split\": [\n"
                  "        1,\n"
                  "        1\n"
                  "      ],\n"
                  "      \"gpu_layers\": 64,\n"
                  "      \"context_tokens\": 8192,\n"
                  "      \"manual\": true\n"
                  "    }\n"
                  "  ],\n"
                  "  \"instances\": [\n"
                  "    {\n"
                  "      \"id\": \"ID\",\n"
                  "      \"model_file\": \"" + model + "\",\n"
                  "      \"runtime_id\": \"mvd-local-gguf\",\n"
                  "      \"roles\": [],\n"
                  "      \"gpu_mode\": \"selected\",\n"
                  "      \"gpu_ids\": [\n"
                  "        \"nvidia-0\",\n"
                  "        \"nvidia-1\"\n"
                  "      ],\n"
                  "      \"cpu_weights\": \"auto\",\n"
                  "      \"context_tokens\": 8192,\n"
                  "      \"backend\": \"cuda\",\n"
                  "      \"split_mode\": \"layer\",\n"
                  "      \"tensor_split\": [\n"
                  "        1,\n"
                  "        1\n"
                  "      ],\n"
                  "      \"gpu_layers\": 64,\n"
                  "      \"manual\": true,\n"
                  "      \"excluded_roles\": [],\n"
                  "      \"offload_profile\": \"\",\n"
                  "      \"cpu_moe_layers\": 0,\n"
                  "      \"cpu_moe_all\": false\n"
                  "    }\n"
                  "  ]\n"
                  "}");
}

}  // namespace
}  // namespace mvd
