// The automatic configuration's commands in process: the proposal build over
// injected sources and once over this machine, then the apply over injected
// neighbours (busy sources, the slot, the rebuild, the matching, the
// instance edits) and over the real stores of a scratch data folder (the
// roll-backs, compared byte for byte).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tasks/task_registry.hpp"
#include "hardware/multi_gpu.hpp"
#include "hardware/placement_store.hpp"
#include "models/calibration/calibration_state.hpp"
#include "models/sources/download_state.hpp"
#include "planning/auto_config_commands.hpp"
#include "platform/nvml.hpp"
#include "records/codec/codec.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t GiB = 1073741824;
constexpr std::uint64_t MiB = 1048576;

// A model the builder can take as agent: the "coder" usage is what sets it apart from
// chat_entry(). Its missing bytes equal its selected bytes, so nothing of it is on disk yet.
CatalogViewModel agent_entry(std::string id, std::string parameter_class) {
  CatalogViewModel e;
  e.catalog_id = id;
  e.display_name = id;
  e.parameter_class = std::move(parameter_class);
  e.usages = {"coder"};
  e.selected_file = id + ".gguf";
  e.selected_quant = "Q4_K_M";
  e.selected_bytes = GiB;
  e.missing_bytes = GiB;
  e.in_catalog = true;
  return e;
}

// Differs from an agent entry by its usage alone, so a test using it shows that the usage, not the
// size or the file, keeps a model out of the proposals.
CatalogViewModel chat_entry(std::string id) {
  CatalogViewModel e = agent_entry(std::move(id), "7B");
  e.usages = {"discussion"};
  return e;
}

GpuDevice nvidia(std::string id, std::uint64_t vram) {
  GpuDevice g;
  g.id = std::move(id);
  g.vendor = "nvidia";
  // Built from g.id because `id` has been moved from two lines above.
  g.name = "Card " + g.id;
  g.vram_bytes = vram;
  g.compatible = true;
  g.backend = "cuda";
  g.compute_capability = "8.9";
  return g;
}

// A whole machine with no real hardware read: one 12 GiB card, 32 GiB of memory, 400 GiB of free
// disk. The lambdas hold copies of the arguments, so the sources can outlive the call. Passing {}
// for `cpus` gives a machine whose processor is unknown.
AutoConfigSources fixed_sources(std::vector<CatalogViewModel> models, ProcessorFacts cpus = {"Test CPU", 8}) {
  AutoConfigSources s;
  s.catalog_view = [models] {
    ModelCatalogView v;
    v.models = models;
    v.free_disk_bytes = 400 * GiB;
    return v;
  };
  s.inventory = [] {
    GpuInventory i;
    i.gpus = {nvidia("nvidia-0", 12 * GiB)};
    return i;
  };
  s.machine_profile = [] {
    MachineProfile p;
    p.total_ram_bytes = 32 * GiB;
    p.available_ram_bytes = 20 * GiB;
    return p;
  };
  s.processors = [cpus] { return cpus; };
  s.instances = [] { return std::vector<InstanceRecord>{}; };
  s.evidence = [] { return std::vector<LocalModelEvidence>{}; };
  return s;
}

// Keeps the order of the proposals, so comparing the result checks the ranking as well as the
// contents.
std::vector<std::string> agent_ids(const std::vector<AutoConfigProposal>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.agent.catalog_id);
  return out;
}

// Without an agent candidate both modes give an empty list, which is written as "[]" and not as
// null.
TEST(AutoConfigBuild, NoAgentModelGivesEmptyListsFromBoth) {
  const auto sources = fixed_sources({chat_entry("chat-a"), chat_entry("chat-b")});
  EXPECT_TRUE(build_auto_config_proposals(false, sources).empty());
  EXPECT_TRUE(build_auto_config_proposals(true, sources).empty());
  EXPECT_EQ(codec::to_compact(build_auto_config_proposals(true, sources)), "[]");
}

// Choices of 3 billion parameters or more push out the smaller ones, but only if at least one such
// choice exists. With 7B, 14B and 1.5B the last one goes; with 1.5B and 0.5B none reaches the
// limit and both stay.
TEST(AutoConfigBuild, ChoicesKeepTheLargeModelsWhenAnyIs) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> models;  // id, parameter class
    std::vector<std::string> kept;
  };
  // The limit itself counts as large, the letter may be lower case and blanks around the class are
  // ignored: "3b" and " 3B " are kept, while "2.9B" falls just short.
  const Case cases[] = {
      {{{"a", "7B"}, {"b", "14B"}, {"c", "1.5B"}}, {"a", "b"}},
      {{{"a", "1.5B"}, {"b", "0.5B"}}, {"a", "b"}},
      {{{"a", "1B"}, {"b", "3b"}}, {"b"}},
      {{{"a", " 3B "}, {"b", "2.9B"}}, {"a"}},
      // "3 B" has no size: nothing qualifies, so everything stays.
      {{{"a", "3 B"}, {"b", "1B"}}, {"a", "b"}},
      {{{"a", "3 B"}, {"b", "1B"}, {"c", "8B"}}, {"c"}},
  };
  for (const auto& c : cases) {
    std::vector<CatalogViewModel> models;
    for (const auto& [id, cls] : c.models) models.push_back(agent_entry(id, cls));
    const auto choices = build_auto_config_proposals(true, fixed_sources(models));
    EXPECT_EQ(agent_ids(choices), c.kept) << c.models.size() << " " << c.models[0].second;
    // The id carries the catalog id and the file, for example "choice:a:a.gguf". Its prefix is
    // what the apply later uses to know which list to rebuild.
    for (const auto& p : choices) EXPECT_EQ(p.id, "choice:" + p.agent.catalog_id + ":" + p.agent.file);
  }
  // The presets are not filtered by size.
  const auto presets = build_auto_config_proposals(false, fixed_sources({agent_entry("small", "1B")}));
  ASSERT_FALSE(presets.empty());
  for (const auto& p : presets) EXPECT_EQ(p.agent.catalog_id, "small");
}

// A choice whose catalog id matches no entry has no known size and counts as not large. It is
// dropped here because "big", at 8B, qualifies.
TEST(AutoConfigBuild, AChoiceWithoutACatalogEntryGoesOnceAnotherQualifies) {
  const std::vector<CatalogViewModel> entries = {agent_entry("big", "8B")};
  AutoConfigProposal stray, big;
  stray.agent.catalog_id = "elsewhere";
  big.agent.catalog_id = "big";
  std::vector<AutoConfigProposal> choices = {stray, big};
  retain_choices_of_large_models(choices, entries);
  EXPECT_EQ(agent_ids(choices), (std::vector<std::string>{"big"}));
}

// Each machine figure is traced to the source that gave it: memory from the profile, disk from the
// catalog view, processor and threads from the processor facts, cards from the inventory.
TEST(AutoConfigBuild, TheMachineRecordComesFromItsSources) {
  const auto with_cpu = build_auto_config_proposals(false, fixed_sources({agent_entry("m", "8B")}));
  ASSERT_FALSE(with_cpu.empty());
  for (const auto& p : with_cpu) {
    ASSERT_TRUE(p.machine.has_value());
    EXPECT_EQ(p.machine->ram_bytes, 32 * GiB);
    EXPECT_EQ(p.machine->available_ram_bytes, 20 * GiB);
    EXPECT_EQ(p.machine->disk_bytes, 400 * GiB);
    EXPECT_EQ(p.machine->cpu, "Test CPU");
    EXPECT_EQ(p.machine->cpu_threads, 8u);
    ASSERT_EQ(p.machine->gpus.size(), 1u);
    EXPECT_EQ(p.machine->gpus[0], nvidia("nvidia-0", 12 * GiB));
  }
  // An unknown processor gives an empty name and 0 threads, and the proposal is still made. Both
  // keys are written all the same, next to each other and ahead of the cards.
  const auto without = build_auto_config_proposals(true, fixed_sources({agent_entry("m", "8B")}, {}));
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0].machine->cpu, "");
  EXPECT_EQ(without[0].machine->cpu_threads, 0u);
  const std::string written = codec::to_compact(without[0]);
  EXPECT_NE(written.find(R"("cpu":"","cpu_threads":0,"gpus":[)"), std::string::npos) << written;

  // A proposal without a machine record writes "machine":null in its usual place before gpu_ids;
  // the key is not left out.
  AutoConfigProposal absent = without[0];
  absent.machine.reset();
  const std::string json = codec::to_compact(absent);
  EXPECT_NE(json.find(R"("gpu_label":)"), std::string::npos);
  EXPECT_NE(json.find(R"(,"machine":null,"gpu_ids":)"), std::string::npos) << json;
}

TEST(AutoConfigBuild, FirstProcessorBrand) {
  // Each case is a whole cpuinfo text and the name expected from it. The first one also shows that
  // blanks after the name are trimmed and that the second processor is ignored.
  struct Case {
    const char* text;
    const char* brand;
  };
  const Case cases[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7 \n\nprocessor\t: 1\n"
       "model name\t: Other\n",
       "Intel(R) Core(TM) i7"},
      {"", ""},
      {"MemTotal: 1 kB\n", ""},
      // The first processor names no model: a later one does not stand in.
      {"processor\t: 0\nvendor_id\t: x\n\nprocessor\t: 1\nmodel name\t: Second\n", ""},
      {"processor\t: 0\nmodel name\t:\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(first_processor_brand(c.text), c.brand) << c.text;
}

// Reads one line of the system's memory table, in bytes. The colon belongs to the match so that a
// longer key with the same beginning is not taken. stoull skips the blanks and stops at the unit:
// "MemTotal:  1000 kB" gives 1024000. An absent key gives 0.
std::uint64_t meminfo_bytes(const std::string& key) {
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  return 0;
}

// One real build on this machine in a scratch data folder without NVIDIA:
// the machine record carries this machine's memory, processor and the
// view's free disk.
TEST(AutoConfigBuild, OneRealRunOnThisMachine) {
  test::TempDir data;
  test::ScopedEnv env;
  env.set("MVD_DATA_DIR", data.path().string());
  env.set("MVD_MODEL_PLACEMENT", (data.path() / "model-placement.json").string());
  env.set("MVD_MANAGED_RUNTIME_DIR", (data.path() / "no-runtime").string());
  // The path names a file that does not exist in the fresh folder, so no NVIDIA library can be
  // loaded from it.
  platform::set_nvml_library_for_tests((data.path() / "no-nvml.so").string());
  AutoConfigSources sources;
  std::optional<ModelCatalogView> seen;
  // Keeps the very view the build used. Free disk space moves while the test runs, so a second
  // reading could differ from the one in the proposals.
  sources.catalog_view = [&] {
    seen = build_model_catalog_view();
    return *seen;
  };
  const auto presets = build_auto_config_proposals(false, sources);
  // Collected while the library override still holds, so that this inventory and the one in the
  // proposals are taken under the same conditions.
  const std::vector<std::string> gpu_ids = gpu_entry_ids(collect_gpu_inventory().gpus);
  // Done before the first ASSERT: a failed ASSERT leaves the test at once, and the override is
  // process-wide state that later tests would inherit.
  platform::set_nvml_library_for_tests("");
  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(presets.empty());
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::stringstream text;
  text << cpuinfo.rdbuf();
  for (const auto& p : presets) {
    ASSERT_TRUE(p.machine.has_value()) << p.id;
    EXPECT_EQ(p.machine->ram_bytes, meminfo_bytes("MemTotal"));
    // Available memory changes from one moment to the next, so it is only bounded, whereas the
    // total can be compared exactly.
    EXPECT_GT(p.machine->available_ram_bytes, 0u);
    EXPECT_LE(p.machine->available_ram_bytes, p.machine->ram_bytes);
    EXPECT_EQ(p.machine->disk_bytes, seen->free_disk_bytes);
    EXPECT_EQ(p.machine->cpu, first_processor_brand(text.str()));
    EXPECT_EQ(p.machine->cpu_threads, static_cast<std::uint64_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
    EXPECT_EQ(gpu_entry_ids(p.machine->gpus), gpu_ids);
  }
  EXPECT_FALSE(first_processor_brand(text.str()).empty());
}

// --- the apply over injected neighbours ---------------------------------------------

AutoConfigProposal proposal(std::string id, std::string path, std::vector<std::string> gpus, std::string backend,
                            std::uint32_t context) {
  AutoConfigProposal p;
  p.id = std::move(id);
  p.agent.catalog_id = "m";
  p.agent.path = std::move(path);
  // Taken from the path, so the two agree: "/models/agent.gguf" gives "agent.gguf". A request
  // built from the proposal then matches on both fields.
  p.agent.file = fs::path(p.agent.path).filename().string();
  p.agent.installed = true;
  p.agent.download_required = false;
  p.agent.context = context;
  p.gpu_ids = std::move(gpus);
  p.backend = std::move(backend);
  AutoConfigMachine m;
  // The machine lists the same three cards whatever gpu_ids asks for. Their sizes, 1024, 1536 and
  // 768 MiB, are the input of the split tests further down, so changing one changes the expected
  // shares there.
  m.gpus = {nvidia("nvidia-0", GiB), nvidia("nvidia-1", GiB + GiB / 2), nvidia("nvidia-2", 768 * MiB)};
  p.machine = m;
  return p;
}

// A record on the local runtime with automatic placement on the processor. The runtime id matters:
// an instance of the right file under another runtime is not picked as the target.
InstanceRecord record(std::string id, std::string model, std::vector<std::string> roles) {
  InstanceRecord r;
  r.id = std::move(id);
  r.model_file = std::move(model);
  r.runtime_id = "mvd-local-gguf";
  r.roles = std::move(roles);
  r.gpu_mode = "auto";
  r.cpu_weights = "auto";
  r.backend = "cpu";
  return r;
}

// Runs the apply against lambdas that read and write the members below. As set up, a request for
// proposals[0] succeeds; a test then changes one neighbour or one flag to provoke the outcome it
// is after. The three save lambdas record their calls, so that a test can tell whether anything
// was written.
class AutoConfigApply : public ::testing::Test {
 protected:
  void SetUp() override {
    model = (dir.path() / "agent.gguf").string();
    test::write_file(model, "GGUF");
    proposals = {proposal("balanced", model, {}, "CPU", 8192)};
    // busy[0] to busy[5] each stand for one reason to refuse. Number 2 needs two neighbours, since
    // model_in_use is true only for the path that running_models gives. Number 5 is inverted,
    // because the neighbour tells whether downloads are idle.
    n.task_running = [this] { return busy[0]; };
    n.instance_running = [this] { return busy[1]; };
    n.running_models = [] { return std::vector<std::string>{"/m/live.gguf"}; };
    n.model_in_use = [this](std::string_view m) { return busy[2] && m == "/m/live.gguf"; };
    n.calibration_active = [this] { return busy[3]; };
    n.benchmark_running = [this] { return busy[4]; };
    n.download_idle = [this] { return !busy[5]; };
    // Answers before it returns, with whatever `proposals` holds at that moment. This is why a
    // test can replace the list after SetUp() and why apply() has its result as soon as the call
    // ends.
    n.rebuild = [this](RunTime&, bool choices, ProposalsDone done) {
      rebuilt_with.push_back(choices);
      done(proposals);
    };
    n.load_instances = [this] { return instances; };
    n.save_instances = [this](const std::vector<InstanceRecord>& r) -> Result<void> {
      saved_instances.push_back(r);
      return {};
    };
    n.validate_context = [](std::string_view, std::uint32_t) -> Result<void> { return {}; };
    n.settings_get = [] {
      RuntimeSettingsView v;
      v.base_url = "http://127.0.0.1:1/v1";
      return Result<RuntimeSettingsView>(v);
    };
    // Echoes the coding model, so a test can see that the answer of the apply is the view given by
    // this save.
    n.settings_save = [this](const RuntimeSettingsUpdate& u) -> Result<RuntimeSettingsView> {
      updates.push_back(u);
      RuntimeSettingsView v;
      v.coding_model = u.coding_model;
      return v;
    };
    n.residency_view = [] { return ResidencyView{}; };
    // Notes the mode and whether the agent is kept, as in "one+agent"; the other flags are not
    // recorded.
    n.residency_save = [this](std::string_view mode, bool, bool keep_agent, bool, std::optional<bool>)
        -> Result<ResidencyView> {
      residency_saves.push_back(std::string(mode) + (keep_agent ? "+agent" : ""));
      return ResidencyView{};
    };
  }
  // Shut down here, while the lists and lambdas the neighbours refer to still exist; the members
  // declared after run_time are destroyed before it.
  void TearDown() override { run_time.shutdown(); }

  // The request a client would send after seeing this exact proposal. Tests of a stale request
  // start from it and alter one field.
  AutoConfigApplyRequest request_for(const AutoConfigProposal& p) const {
    return {p.id, p.agent.file, p.agent.path, p.gpu_ids, p.agent.context};
  }
  // Gives nothing when no answer came during the call. The callback writes to a local variable, so
  // this helper suits rebuilds that answer at once or not at all. A test whose answer comes later
  // calls auto_config_apply() with a variable of its own.
  std::optional<Result<RuntimeSettingsView>> apply(AutoConfigApplyRequest r) {
    std::optional<Result<RuntimeSettingsView>> got;
    auto_config_apply(run_time, std::move(r), [&](Result<RuntimeSettingsView> out) { got = std::move(out); }, n);
    return got;
  }
  // Folds the three outcomes into one text, with the markers "<applied>" and "<no answer>" beside
  // the error messages, so that a comparison also shows what happened instead.
  std::string refusal(AutoConfigApplyRequest r) {
    auto got = apply(std::move(r));
    if (!got) return "<no answer>";
    return got->ok() ? "<applied>" : got->message();
  }
  bool nothing_written() const { return saved_instances.empty() && residency_saves.empty() && updates.empty(); }

  RunTime run_time;
  test::TempDir dir;
  std::string model;
  std::vector<AutoConfigProposal> proposals;
  std::vector<InstanceRecord> instances;
  bool busy[6] = {false, false, false, false, false, false};
  std::vector<bool> rebuilt_with;
  std::vector<std::vector<InstanceRecord>> saved_instances;
  std::vector<std::string> residency_saves;
  std::vector<RuntimeSettingsUpdate> updates;
  AutoConfigApplyNeighbours n;
};

// One flag is raised at a time, after the others are lowered, so each refusal has a single cause.
// The proposals are not even rebuilt when work is under way.
TEST_F(AutoConfigApply, EachBusySourceRefusesAndTouchesNothing) {
  for (int source = 0; source < 6; ++source) {
    for (bool& b : busy) b = false;
    busy[source] = true;
    EXPECT_EQ(refusal(request_for(proposals[0])), kApplyWorkRunning) << source;
  }
  EXPECT_TRUE(rebuilt_with.empty());
  EXPECT_TRUE(nothing_written());
}

// The real flags of the neighbouring modules, each raised by its own seam.
TEST_F(AutoConfigApply, TheRealBusyFlagsRefuse) {
  test::TempDir data;
  test::ScopedEnv env;
  env.set("MVD_DATA_DIR", data.path().string());
  // Left at its defaults, this structure points at the real modules.
  AutoConfigApplyNeighbours real;
  const auto idle = [&] {
    return !real.task_running() && !real.instance_running() && !real.calibration_active() &&
           !real.benchmark_running() && real.download_idle();
  };
  // Nothing may be running at the start, otherwise a refusal below could come from a flag left by
  // another test and prove nothing.
  ASSERT_TRUE(idle());
  // The instance and benchmark checks keep their injected versions, since this test raises neither
  // of them.
  n.task_running = real.task_running;
  n.calibration_active = real.calibration_active;
  n.download_idle = real.download_idle;
  n.running_models = real.running_models;
  n.model_in_use = real.model_in_use;

  runtime_task_prepare("req-busy", "task-busy");
  EXPECT_EQ(refusal(request_for(proposals[0])), kApplyWorkRunning);
  runtime_task_finish("req-busy");

  {
    // As a real run: its guard held while it is in a stage.
    auto run = CalibrationGuard::try_take();
    ASSERT_TRUE(run.has_value());
    set_calibration_phase("prep");
    EXPECT_EQ(refusal(request_for(proposals[0])), kApplyWorkRunning);
    // The phase is cleared before the guard goes out of scope, so no stage is left showing once
    // the run is over.
    set_calibration_phase("");
  }

  models::download_running().store(true);
  EXPECT_EQ(refusal(request_for(proposals[0])), kApplyWorkRunning);
  models::download_running().store(false);

  EXPECT_TRUE(idle());
  EXPECT_TRUE(rebuilt_with.empty());
  // The same request passes once the flags are down again, which shows that nothing else about it
  // was refused.
  EXPECT_TRUE(apply(request_for(proposals[0]))->ok());
}

TEST_F(AutoConfigApply, OneApplyAtATimeAndTheSlotAlwaysComesBack) {
  // Holds the continuation of the rebuild. As long as it exists and has not been called, the apply
  // is in flight and owns the slot.
  std::optional<ProposalsDone> held;
  n.rebuild = [&](RunTime&, bool, ProposalsDone done) { held.emplace(std::move(done)); };
  std::optional<Result<RuntimeSettingsView>> first;
  auto_config_apply(run_time, request_for(proposals[0]), [&](Result<RuntimeSettingsView> r) { first = std::move(r); },
                    n);
  ASSERT_TRUE(held.has_value());
  // The second request is turned away with the text for a busy apply, not the one for other
  // running work, and the first one can still finish.
  EXPECT_EQ(refusal(request_for(proposals[0])), kApplyBusy);
  (*held)(proposals);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->ok()) << first->message();

  // Dropped while held, as a cancelled task is: the slot comes back unanswered.
  auto_config_apply(run_time, request_for(proposals[0]), [](Result<RuntimeSettingsView>) { ADD_FAILURE(); }, n);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(refusal(request_for(proposals[0])), kApplyBusy);
  // Destroying the continuation without calling it must free the slot. The callback fails the test
  // if it is called, so the abandoned apply must end without an answer; the next apply then shows
  // that the slot is free.
  held.reset();

  // A rebuild that breaks down on the blocking pool answers its description.
  n.rebuild = [](RunTime& rt, bool choices, ProposalsDone done) {
    AutoConfigSources failing;
    // The exception starts in a source, away from the calling thread, and must come back as an
    // ordinary error that contains its text.
    failing.catalog_view = []() -> ModelCatalogView { throw std::runtime_error("catalog unreadable"); };
    run_auto_config_build(rt, choices, std::move(done), failing);
  };
  // Atomic because the answer comes from another thread. The text is written before the flag is
  // set and read only after the flag is seen, so the two accesses do not overlap.
  std::atomic<bool> answered{false};
  std::string text;
  auto_config_apply(run_time, request_for(proposals[0]), [&](Result<RuntimeSettingsView> r) {
    text = r.ok() ? "<applied>" : r.message();
    answered = true;
  }, n);
  // Waits at most 3000 times 10 ms, about 30 seconds, and leaves as soon as the answer is in.
  for (int i = 0; i < 3000 && !answered; ++i) usleep(10000);
  ASSERT_TRUE(answered.load());
  EXPECT_NE(text.find("catalog unreadable"), std::string::npos) << text;

  // A continuation that throws still frees the slot.
  n.rebuild = [this](RunTime&, bool, ProposalsDone done) { done(proposals); };
  // This failure comes after the rebuild, inside the continuation. Its text is the answer, and the
  // apply that follows can only succeed if the slot was given back.
  n.load_instances = []() -> std::vector<InstanceRecord> { throw std::runtime_error("disk gone"); };
  EXPECT_EQ(refusal(request_for(proposals[0])), "disk gone");
  n.load_instances = [this] { return instances; };
  EXPECT_EQ(refusal(request_for(proposals[0])), "<applied>");
}

TEST_F(AutoConfigApply, TheIdChoosesWhatIsRebuilt) {
  struct Case {
    const char* id;
    bool choices;
  };
  // The colon is part of the prefix: "choice" alone is treated as a preset, like an id that means
  // nothing, and only "choice:..." rebuilds the choices.
  const Case cases[] = {{"balanced", false}, {"abcdef", false}, {"choice", false}, {"choice:m:agent.gguf", true}};
  for (const auto& c : cases) {
    rebuilt_with.clear();
    auto p = proposals[0];
    p.id = c.id;
    // The rebuilt list must contain the same id, or the apply would be refused as changed before
    // showing a success.
    proposals = {p};
    EXPECT_EQ(refusal(request_for(p)), "<applied>") << c.id;
    EXPECT_EQ(rebuilt_with, std::vector<bool>{c.choices}) << c.id;
  }
}

TEST_F(AutoConfigApply, ExpectationsMustMatchExactly) {
  auto two = proposal("balanced", model, {"nvidia-0", "nvidia-1"}, "CUDA", 4096);
  proposals = {two};
  // Five copies of a valid request, each then spoiled in one field. The order of the cards counts,
  // and so does the case of the file name, so an apply never goes ahead on something other than
  // what was shown.
  std::vector<AutoConfigApplyRequest> stale(5, request_for(two));
  stale[0].expected_context += 1;
  stale[1].expected_gpu_ids = {"nvidia-1", "nvidia-0"};
  stale[2].expected_file = "AGENT.gguf";
  stale[3].expected_path += "x";
  stale[4].proposal_id = "speed";
  for (std::size_t i = 0; i < stale.size(); ++i) EXPECT_EQ(refusal(stale[i]), kProposalChanged) << i;
  EXPECT_TRUE(nothing_written());
  // The unaltered request passes, so the five refusals came from the altered fields.
  EXPECT_EQ(refusal(request_for(two)), "<applied>");
}

TEST_F(AutoConfigApply, TheAgentFileMustBeInstalledAndRegular) {
  auto p = proposals[0];
  // The file does exist here; the flag in the proposal is enough to refuse.
  p.agent.installed = false;
  proposals = {p};
  EXPECT_EQ(refusal(request_for(p)), kModelNotInstalled);
  const std::string folder = (dir.path() / "folder.gguf").string();
  fs::create_directories(folder);
  // Now the proposal claims to be installed, but the disk disagrees: one path has no file and the
  // other is a folder. The apply therefore looks at the disk itself and does not rely on the flag.
  for (const std::string& path : {(dir.path() / "deleted.gguf").string(), folder}) {
    p = proposal("balanced", path, {}, "CPU", 0);
    proposals = {p};
    EXPECT_EQ(refusal(request_for(p)), kModelNotInstalled) << path;
  }
  EXPECT_TRUE(nothing_written());
}

TEST_F(AutoConfigApply, ATaskRegisteredDuringTheRebuildRefuses) {
  // Uses the real task registry, so that the task prepared inside the rebuild below is seen. The
  // first check passes because that task does not exist yet; the check after the rebuild finds it
  // and answers with a text of its own.
  n.task_running = AutoConfigApplyNeighbours().task_running;
  n.rebuild = [this](RunTime&, bool, ProposalsDone done) {
    runtime_task_prepare("req-during", "task-during");
    done(proposals);
  };
  const std::string text = refusal(request_for(proposals[0]));
  // The registry outlives this test, so the task is taken out again once the answer is known.
  runtime_task_finish("req-during");
  EXPECT_EQ(text, kWorkStarted);
  EXPECT_TRUE(nothing_written());
}

TEST_F(AutoConfigApply, TheSavesCarryTheAgentOnly) {
  // The first instance loses "front". The second runs the proposal's file, so it becomes the
  // target: "vision" gives way to "agent", and "agent" leaves its excluded roles, where it would
  // contradict the new role, while "fast" stays excluded.
  instances = {record("inst-front", "/m/front.gguf", {"front"}), record("inst-agent", model, {"vision"})};
  instances[1].excluded_roles = {"agent", "fast"};
  auto got = apply(request_for(proposals[0]));
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ((*got)->coding_model, model);
  ASSERT_EQ(saved_instances.size(), 1u);
  const auto& saved = saved_instances[0];
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_TRUE(saved[0].roles.empty());
  EXPECT_EQ(saved[1].roles, std::vector<std::string>{"agent"});
  EXPECT_EQ(saved[1].excluded_roles, std::vector<std::string>{"fast"});
  EXPECT_EQ(residency_saves, std::vector<std::string>{"one+agent"});
  ASSERT_EQ(updates.size(), 1u);
  const auto& u = updates[0];
  EXPECT_EQ(u.runtime_id, "mvd-local-gguf");
  EXPECT_EQ(u.front_model, "");
  EXPECT_EQ(u.coding_model, model);
  EXPECT_EQ(u.base_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(u.front_runtime_id, "mvd-local-gguf");
  EXPECT_EQ(u.agent_runtime_id, "mvd-local-gguf");
  // The update brings no new key and does not ask for the stored one to be cleared.
  EXPECT_FALSE(u.api_key.has_value());
  EXPECT_FALSE(u.clear_api_key);
  // These fields are present and empty, unlike the key above, which is absent.
  for (const auto* field : {&u.vision_runtime_id, &u.vision_model_id, &u.fast_runtime_id, &u.fast_model_id})
    EXPECT_EQ(*field, std::optional<std::string>(""));
}

TEST_F(AutoConfigApply, AContextTheModelRefusesStopsBeforeAnySave) {
  // The check stands before the first of the three saves, so a refusal here has nothing to roll
  // back.
  n.validate_context = [](std::string_view, std::uint32_t) -> Result<void> { return Error("contexte refusé"); };
  EXPECT_EQ(refusal(request_for(proposals[0])), "contexte refusé");
  EXPECT_TRUE(nothing_written());
}

// --- the instance edits -------------------------------------------------------------

TEST(AutoConfigInstances, ThePlacementOfTheTarget) {
  const std::string m = "/models/agent.gguf";
  // Already on the proposal's GPU and back end: weights policy and layers stay.
  {
    // A hand-tuned record that already fits the proposal. Its 20 layers and its weights policy
    // survive, but the context becomes 4096 and the split is removed, since one card has nothing
    // to share. "CUDA" in the proposal matches "cuda" in the record.
    auto t = record("t", m, {});
    t.backend = "cuda";
    t.gpu_ids = {"nvidia-0"};
    t.cpu_weights = "forbidden";
    t.gpu_layers = 20;
    t.split_mode = "layer";
    t.tensor_split = {1, 2};
    std::vector<InstanceRecord> rs = {t};
    ASSERT_TRUE(apply_proposal_to_instances(rs, proposal("p", m, {"nvidia-0"}, "CUDA", 4096)).ok());
    EXPECT_EQ(rs[0].cpu_weights, "forbidden");
    EXPECT_EQ(rs[0].gpu_layers, 20u);
    EXPECT_EQ(rs[0].context_tokens, 4096u);
    EXPECT_EQ(rs[0].gpu_mode, "selected");
    EXPECT_TRUE(rs[0].manual);
    EXPECT_EQ(rs[0].split_mode, "");
    EXPECT_TRUE(rs[0].tensor_split.empty());
  }
  // A processor proposal.
  {
    // Moving from a card to the processor must undo the whole GPU placement: the cards, the
    // layers, the manual mark and the ban on processor weights, which becomes "allowed".
    auto t = record("t", m, {});
    t.backend = "cuda";
    t.gpu_ids = {"nvidia-0"};
    t.gpu_mode = "selected";
    t.manual = true;
    t.gpu_layers = 30;
    t.cpu_weights = "forbidden";
    std::vector<InstanceRecord> rs = {t};
    ASSERT_TRUE(apply_proposal_to_instances(rs, proposal("p", m, {}, "CPU", 0)).ok());
    EXPECT_EQ(rs[0].gpu_mode, "auto");
    EXPECT_FALSE(rs[0].manual);
    EXPECT_EQ(rs[0].backend, "cpu");
    EXPECT_EQ(rs[0].cpu_weights, "allowed");
    EXPECT_EQ(rs[0].gpu_layers, 0u);
    EXPECT_TRUE(rs[0].gpu_ids.empty());
  }
  // Two GPUs of 1 GiB and 1.5 GiB.
  {
    // Each expected share is the card's size in MiB less 768: 1024 - 768 = 256 and 1536 - 768 =
    // 768. The back end is stored in lower case, and a record coming from the processor starts
    // with 64 layers.
    std::vector<InstanceRecord> rs = {record("t", m, {})};
    ASSERT_TRUE(apply_proposal_to_instances(rs, proposal("p", m, {"nvidia-0", "nvidia-1"}, "Vulkan", 0)).ok());
    EXPECT_EQ(rs[0].split_mode, "layer");
    EXPECT_EQ(rs[0].tensor_split, (std::vector<std::uint32_t>{256, 768}));
    EXPECT_EQ(rs[0].backend, "vulkan");
    EXPECT_EQ(rs[0].gpu_layers, 64u);
    EXPECT_EQ(rs[0].cpu_weights, "auto");
  }
}

TEST(AutoConfigInstances, Refusals) {
  const std::string m = "/models/agent.gguf";
  // The second card has 768 MiB, and 768 - 768 leaves no share for it, so the split is refused.
  auto small = proposal("p", m, {"nvidia-0", "nvidia-2"}, "CUDA", 0);
  // nvidia-9 is not among the machine's cards, so it has no size to work from and gets the same
  // refusal.
  auto unknown = proposal("p", m, {"nvidia-0", "nvidia-9"}, "CUDA", 0);
  auto bare = proposal("p", m, {"nvidia-0", "nvidia-1"}, "CUDA", 0);
  // Without a machine record no card size is known at all, which has an error of its own.
  bare.machine.reset();
  struct Case {
    const AutoConfigProposal* p;
    std::string_view text;
  };
  for (const Case& c : {Case{&small, kGpuBudgetInvalid}, Case{&unknown, kGpuBudgetInvalid},
                        Case{&bare, kInventoryMissing}}) {
    // A new list for each case, so that no edit made before a refusal carries over to the next
    // one.
    std::vector<InstanceRecord> rs = {record("t", m, {})};
    const auto r = apply_proposal_to_instances(rs, *c.p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), c.text);
  }
}

TEST(AutoConfigInstances, OnlyTheTargetKeepsARole) {
  const std::string m = "/models/agent.gguf";
  // An instance of the file under another runtime is no target: a new one is made.
  auto foreign = record("foreign", m, {"front"});
  foreign.runtime_id = "ollama";
  // None of the three is a target: two run other files, and the third has the right file under
  // another runtime.
  std::vector<InstanceRecord> rs = {record("a", "/models/front.gguf", {"front", "vision"}), foreign,
                                    record("b", "/models/fast.gguf", {"fast"})};
  // The new instance is added at the end and its id is returned. The older ones stay in the list
  // but lose their roles, the foreign one included, so the agent role has a single holder.
  const auto id = apply_proposal_to_instances(rs, proposal("p", m, {}, "CPU", 2048));
  ASSERT_TRUE(id.ok()) << id.message();
  ASSERT_EQ(rs.size(), 4u);
  EXPECT_EQ(rs[3].id, *id);
  EXPECT_EQ(rs[3].model_file, m);
  EXPECT_EQ(rs[3].context_tokens, 2048u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(rs[i].roles.empty()) << i;
  EXPECT_EQ(rs[3].roles, std::vector<std::string>{"agent"});
}

// --- the apply over the real stores -------------------------------------------------

class AutoConfigApplyStores : public test::RuntimeTest {
 protected:
  // Only the rebuild and five of the busy checks are injected; the three saves keep their defaults
  // and write to the scratch folder. The environment is set before the first save, so that the
  // files land there.
  void SetUp() override {
    RuntimeTest::SetUp();
    placement = data / "model-placement.json";
    residency = data / "residency.json";
    env.set("MVD_MODEL_PLACEMENT", placement.string());
    env.set("MVD_MODEL_RESIDENCY_FILE", residency.string());
    model = (data / "agent.gguf").string();
    test::write_file(model, "GGUF");
    ASSERT_TRUE(save_instance_records({record("inst-front", "/m/front.gguf", {"front"}),
                                       record("inst-agent", model, {})})
                    .ok());
    // Chosen to be the opposite of what an apply writes, in the mode and in each of the four
    // flags, so that both a forgotten restore and a forgotten field would show.
    ASSERT_TRUE(mvd::residency_save("keep", true, false, true, true).ok());
    // Read back after the seeding, as the exact bytes a roll-back has to reproduce.
    before_placement = test::read_file(placement);
    before_residency = test::read_file(residency);
    p = proposal("balanced", model, {}, "CPU", 0);
    n.rebuild = [this](RunTime&, bool, ProposalsDone done) { done(std::vector<AutoConfigProposal>{p}); };
    n.task_running = [] { return false; };
    n.instance_running = [] { return false; };
    n.calibration_active = [] { return false; };
    n.benchmark_running = [] { return false; };
    n.download_idle = [] { return true; };
  }
  void TearDown() override {
    // The runtime stops before the base fixture takes its folder and environment down.
    run_time.shutdown();
    RuntimeTest::TearDown();
  }
  std::string apply() {
    std::optional<Result<RuntimeSettingsView>> got;
    auto_config_apply(run_time, {p.id, p.agent.file, p.agent.path, p.gpu_ids, p.agent.context},
                      [&](Result<RuntimeSettingsView> r) { got = std::move(r); }, n);
    if (!got) return "<no answer>";
    return got->ok() ? "<applied>" : got->message();
  }
  // Compares file contents, not decoded records, so a restore that changes the layout or drops a
  // field fails too.
  void expect_unchanged() const {
    EXPECT_EQ(test::read_file(placement), before_placement);
    EXPECT_EQ(test::read_file(residency), before_residency);
  }

  RunTime run_time;
  fs::path placement, residency;
  std::string model, before_placement, before_residency;
  AutoConfigProposal p;
  AutoConfigApplyNeighbours n;
};

TEST_F(AutoConfigApplyStores, AFailedResidencySaveRestoresTheInstances) {
  // The instances are saved first and the residency second. When this second step fails, the
  // answer is its own error and the instances must be back as they were.
  n.residency_save = [](std::string_view, bool, bool, bool, std::optional<bool>) -> Result<ResidencyView> {
    return Error("résidence impossible");
  };
  EXPECT_EQ(apply(), "résidence impossible");
  expect_unchanged();
}

TEST_F(AutoConfigApplyStores, AFailedResidencySaveAndRestoreGiveTheRestoreText) {
  n.residency_save = [](std::string_view, bool, bool, bool, std::optional<bool>) -> Result<ResidencyView> {
    return Error("résidence impossible");
  };
  int saves = 0;
  // Call 1 is the apply's own save and goes through; call 2 is the restore and fails. The caller
  // then gets the restore's error instead of the residency error that started it.
  n.save_instances = [&](const std::vector<InstanceRecord>& r) -> Result<void> {
    if (++saves == 2) return Error("disque plein");
    return save_instance_records(r);
  };
  EXPECT_EQ(apply(), "disque plein");
  EXPECT_EQ(test::read_file(residency), before_residency);
}

TEST_F(AutoConfigApplyStores, AFailedSettingsSaveRestoresResidencyAndInstances) {
  // The settings are the last save, so by now the two others have been written and both must be
  // undone.
  n.settings_save = [](const RuntimeSettingsUpdate&) -> Result<RuntimeSettingsView> {
    return Error("réglages impossibles");
  };
  EXPECT_EQ(apply(), "réglages impossibles");
  expect_unchanged();
}

TEST_F(AutoConfigApplyStores, AFailedInstanceRestoreIsNamed) {
  n.settings_save = [](const RuntimeSettingsUpdate&) -> Result<RuntimeSettingsView> { return Error("réglages"); };
  int saves = 0;
  // Again the second call is the restore. After a settings failure its error is given with a
  // prefix that names the placement, and the residency is restored even though the instances could
  // not be.
  n.save_instances = [&](const std::vector<InstanceRecord>& r) -> Result<void> {
    if (++saves == 2) return Error("disque plein");
    return save_instance_records(r);
  };
  EXPECT_EQ(apply(), "Échec de restauration du placement : disque plein");
  // The residency went back; the instances stay as the first save left them.
  EXPECT_EQ(test::read_file(residency), before_residency);
  const auto now = load_instance_records();
  // The records still show the agent role given by the first save, so the failed restore left the
  // file whole and readable.
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[1].roles, std::vector<std::string>{"agent"});
}

// The instance registry's own flags: a launch under way, then a loaded
// server whose model file is in use.
TEST_F(AutoConfigApplyStores, ALiveInstanceRefuses) {
  const AutoConfigApplyNeighbours real;
  n.instance_running = real.instance_running;
  n.running_models = real.running_models;
  n.model_in_use = real.model_in_use;
  // An instance that is still starting is enough to refuse, before any model of its is in use.
  add_instance(model, InstanceState::starting, "inst-starting");
  EXPECT_EQ(apply(), kApplyWorkRunning);
  // Emptied so that the next refusal cannot come from the starting instance.
  lock_instance_registry().entries().clear();

  add_instance(model, InstanceState::available, "inst-loaded");
  // A loaded server refuses while its model file is in use. The count is raised here and lowered
  // again after the check, since it is shared with later tests.
  model_use_adjust(model, true);
  EXPECT_EQ(apply(), kApplyWorkRunning);
  model_use_adjust(model, false);
  expect_unchanged();
}

TEST_F(AutoConfigApplyStores, ASuccessfulApplySavesAllThree) {
  auto got = apply();
  ASSERT_EQ(got, "<applied>");
  const auto now = load_instance_records();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_TRUE(now[0].roles.empty());
  EXPECT_EQ(now[1].roles, std::vector<std::string>{"agent"});
  EXPECT_EQ(now[1].cpu_weights, "allowed");
  // Each value differs from the one seeded in SetUp(), so it was written by this apply.
  const auto policy = residency_policy_view();
  EXPECT_EQ(policy.mode, "one");
  EXPECT_FALSE(policy.keep_front);
  EXPECT_TRUE(policy.keep_agent);
  EXPECT_FALSE(policy.keep_vision);
  EXPECT_FALSE(policy.preload);
  // Read back through the settings module and not taken from the answer, which shows that the
  // choice was really stored.
  const auto settings = runtime_settings_get_body();
  ASSERT_TRUE(settings.ok()) << settings.message();
  EXPECT_EQ(settings->coding_model, model);
  EXPECT_EQ(settings->agent_runtime_id, "mvd-local-gguf");
  EXPECT_EQ(settings->front_model, "");
}

}  // namespace
}  // namespace mvd
