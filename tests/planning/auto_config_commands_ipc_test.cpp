// The automatic configuration's commands through the real dispatcher (the
// mvd-ipc tool) in a scratch data folder: a machine of two NVML cards (the
// fake library), a scripted /proc, and the three stores left as they were
// by an apply that is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "hardware/placement_store.hpp"
#include "planning/auto_config/auto_config.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/fake_sysfs.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Gives a shared default value when the key is absent or `v` is no object, so nested lookups such
// as at(at(view, "value"), "models") need no check at each level. It is static because the
// function returns a reference.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const json::Value* found = v.is_object() ? v.as_object().find(key) : nullptr;
  return found ? *found : missing;
}

// SetUp() lays out the scripted machine and the store paths, but does not launch the tool. A test
// calls start() itself, after it has written the stores the tool should find, and ask() needs
// start() to have run.
class AutoConfigIpc : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The amounts are in kB: 33554432 kB is 32 GiB of memory, of which 16 GiB are available. The
    // tests multiply by 1024 to get the bytes.
    machine.write_proc("meminfo", "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\nSwapTotal: 0 kB\n");
    machine.write_proc("cpuinfo", "processor\t: 0\nmodel name\t: Scripted CPU 9000\n\nprocessor\t: 1\n"
                                  "model name\t: Scripted CPU 9000\n");
    // Two cards of 24 GiB and 12 GiB, in the order that later gives them the ids nvidia-0 and
    // nvidia-1.
    test::write_file(data / "nvml-script", "driver 580.97\ndevice NVIDIA GeForce RTX 4090\ncc 8 9\ntotal 25769803776\n"
                                           "free 20000000000\ndevice NVIDIA RTX A2000\ncc 8 6\ntotal 12884901888\n"
                                           "free 10000000000\n");
    env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
    env.set("MVD_MODEL_PLACEMENT", (data / "model-placement.json").string());
    env.set("MVD_MODEL_RESIDENCY_FILE", (data / "residency.json").string());
    env.set("MVD_MODEL_STORE", (data / "store").string());
  }
  void start() {
    tool = std::make_unique<test::LineProcess>(std::vector<std::string>{
        MVD_IPC_TOOL, "--nvml-library", FAKE_NVML_PATH, "--sys-root", machine.sys().string(), "--share-root",
        machine.share().string(), "--proc-root", machine.proc().string()});
  }
  // A missing or unreadable answer is recorded as a failure and returned as a default value, so
  // the caller goes on to its own checks instead of stopping here.
  json::Value ask(const std::string& line) {
    const auto answer = tool->ask(line, 120000);
    if (!answer) {
      ADD_FAILURE() << "no answer to " << line;
      return {};
    }
    auto parsed = json::parse(*answer);
    if (!parsed.ok()) {
      ADD_FAILURE() << *answer;
      return {};
    }
    return *parsed;
  }

  test::FakeSysfs machine;
  std::unique_ptr<test::LineProcess> tool;
};

TEST_F(AutoConfigIpc, PreviewAndChoicesAnswerForThisMachine) {
  start();
  for (const char* cmd : {"auto_config_preview", "auto_config_choices"}) {
    SCOPED_TRACE(cmd);
    const json::Value answer = ask(std::string(R"({"id":1,"cmd":")") + cmd + R"(","args":{}})");
    // is_bool() comes first because at() gives a value that is no boolean when "ok" is absent.
    ASSERT_TRUE(at(answer, "ok").is_bool() && at(answer, "ok").as_bool()) << codec::to_compact(answer);
    auto proposals = codec::from_value<std::vector<AutoConfigProposal>>(at(answer, "value"));
    ASSERT_TRUE(proposals.ok()) << proposals.message();
    ASSERT_FALSE(proposals->empty());
    for (const auto& p : *proposals) {
      if (std::string_view(cmd) == "auto_config_choices") {
        EXPECT_TRUE(p.id.starts_with("choice:")) << p.id;
      }
      ASSERT_TRUE(p.machine.has_value()) << p.id;
      EXPECT_EQ(p.machine->ram_bytes, 33554432ull * 1024);
      EXPECT_EQ(p.machine->available_ram_bytes, 16777216ull * 1024);
      EXPECT_EQ(p.machine->cpu, "Scripted CPU 9000");
      // The thread count is that of the machine running the test, not of the scripted cpuinfo,
      // which lists two processors.
      EXPECT_EQ(p.machine->cpu_threads, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
      ASSERT_EQ(p.machine->gpus.size(), 2u);
      EXPECT_EQ(p.machine->gpus[0].id, "nvidia-0");
      EXPECT_EQ(p.machine->gpus[0].name, "NVIDIA GeForce RTX 4090");
      EXPECT_EQ(p.machine->gpus[0].vram_bytes, 25769803776u);
      EXPECT_EQ(p.machine->gpus[1].id, "nvidia-1");
      EXPECT_EQ(p.machine->gpus[1].name, "NVIDIA RTX A2000");
    }
  }
  // The choices are narrowed to models of 3 billion parameters or more. A
  // large model is a choice only when the store's disk has room for it, and
  // this machine's disk is shared: with little room left, none is, and
  // nothing is narrowed.
  const json::Value view = ask(R"({"id":2,"cmd":"model_catalog_view","args":{}})");
  const json::Value choices = ask(R"({"id":3,"cmd":"auto_config_choices","args":{}})");
  auto list = codec::from_value<std::vector<AutoConfigProposal>>(at(choices, "value"));
  ASSERT_TRUE(list.ok());
  // large[i] tells whether choice i is of a model of at least 3 billion parameters. One matching
  // catalog entry is enough, and a class that cannot be read counts as 0.
  std::vector<bool> large;
  for (const auto& c : *list) {
    bool is_large = false;
    for (const auto& m : at(at(view, "value"), "models").as_array())
      if (at(m, "catalog_id").as_string() == c.agent.catalog_id)
        is_large = is_large || parameter_count(at(m, "parameter_class").as_string()).value_or(0) >= 3;
    large.push_back(is_large);
  }
  const json::Value& free = at(at(view, "value"), "free_disk_bytes");
  const double free_bytes = free.is_number() ? free.as_number().f64() : 0;
  const bool any_large = std::find(large.begin(), large.end(), true) != large.end();
  // Only from 16 GiB of free disk must a large model be among the choices. An absent disk figure
  // counts as 0 and skips this check.
  if (free_bytes >= 16.0 * 1024 * 1024 * 1024) {
    EXPECT_TRUE(any_large) << "free disk " << free_bytes;
  }
  // With any_large false the loop does not run, since small choices are then allowed to stay. With
  // one large choice, each of the others must be large too.
  for (std::size_t i = 0; i < list->size() && any_large; ++i) EXPECT_TRUE(large[i]) << (*list)[i].id;
}

// Three applies are refused, one for a missing argument, one for a malformed one and one for a
// proposal that does not exist. Afterwards the placement, residency and selection files must hold
// the same bytes.
TEST_F(AutoConfigIpc, ARefusedApplyLeavesTheStoresAsTheyWere) {
  const std::string model = (data / "agent.gguf").string();
  test::write_file(model, "GGUF");
  InstanceRecord r;
  r.id = "inst-front";
  r.model_file = model;
  r.runtime_id = "mvd-local-gguf";
  r.roles = {"front"};
  ASSERT_TRUE(save_instance_records({r}).ok());
  ASSERT_TRUE(residency_save("keep", true, true, false, false).ok());
  test::write_file(data / "runtime-selection.json", R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":")" +
                                                        model + R"("}})");
  const fs::path files[] = {data / "model-placement.json", data / "residency.json", data / "runtime-selection.json"};
  // Read before start(), so that a write made by the tool while it launches would show up too.
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(test::read_file(f));

  start();
  // The tool is asked directly, not through ask(), because the raw answer line is compared, key
  // order and wording included.
  const auto no_ids = tool->ask(
      R"({"id":2,"cmd":"auto_config_apply","args":{"proposalId":"balanced","expectedFile":"agent.gguf","expectedPath":")" +
          model + R"(","expectedContext":0}})",
      120000);
  ASSERT_TRUE(no_ids.has_value());
  EXPECT_EQ(*no_ids, R"({"id":2,"ok":false,"error":"invalid args `expectedGpuIds` for command `auto_config_apply`: )"
                     R"(command auto_config_apply missing required key expectedGpuIds"})");
  // One null among the ids refuses the whole list; it is not skipped to leave just "nvidia-0".
  const auto bad_id = tool->ask(
      R"({"id":3,"cmd":"auto_config_apply","args":{"proposalId":"balanced","expectedFile":"agent.gguf","expectedPath":")" +
          model + R"(","expectedGpuIds":["nvidia-0",null],"expectedContext":0}})",
      120000);
  ASSERT_TRUE(bad_id.has_value());
  EXPECT_NE(bad_id->find(R"("ok":false,"error":"invalid args `expectedGpuIds`)"), std::string::npos) << *bad_id;
  // These arguments are complete and well typed, so the refusal comes from the unknown proposal id
  // and carries the text for a changed recommendation.
  const auto changed = tool->ask(
      R"({"id":4,"cmd":"auto_config_apply","args":{"proposalId":"no-such","expectedFile":"agent.gguf","expectedPath":")" +
          model + R"(","expectedGpuIds":["nvidia-1","nvidia-0"],"expectedContext":1}})",
      120000);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(*changed, R"({"id":4,"ok":false,"error":"La recommandation a changé. Actualisez l'aperçu."})");
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(test::read_file(files[i]), before[i]) << files[i];
}

}  // namespace
}  // namespace mvd
