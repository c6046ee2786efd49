// The automatic configuration over catalog entries written as JSON text:
// use labels, badges, the GPU plan, the candidate filters and preset keys,
// the proposal fields and the whole written form of one choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "planning/auto_config/auto_config.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// Checks a chain of planning functions from single catalog entries up to whole proposals. Small
// builders turn JSON text into entries and fill in cards and machines. The tables then feed these
// to the label, rank, GPU plan and memory note functions, and later to the preset and choice
// builders that combine the results. Expected values are written out by hand, so a changed rule
// shows up as a named failing case. Several tests use real files in a temporary folder, because
// entries, instances and evidence are tied together by path. The apply slot is the one piece of
// state that lasts between calls, and its test leaves it free again.
constexpr std::uint64_t GiB = 1073741824;

// A catalog view entry: every key at its default, then the given ones.
CatalogViewModel entry(std::string_view overrides) {
  // Starting from an encoded default entry means a case names just the keys it cares about, while
  // decoding still sees a complete object.
  json::Value base = codec::to_value(CatalogViewModel{});
  auto extra = json::parse(overrides);
  EXPECT_TRUE(extra.ok()) << overrides;
  // Members are set in order, so a key given in the overrides replaces the default.
  for (const auto& m : extra->as_object()) base.as_object().set(m.key, m.value);
  auto e = codec::from_value<CatalogViewModel>(base);
  EXPECT_TRUE(e.ok()) << e.message();
  // A failed decode is reported above and then yields a default entry, so the test goes on to its
  // own checks instead of stopping here.
  return e.value_or({});
}

// Builds a compatible card. The name is "GPU " plus the id, which the two-card test later expects
// joined in the proposal's label. Leaving out the last argument means there is no reading of free
// memory, which is different from a reading of zero.
GpuDevice gpu(std::string id, std::string vendor, std::string cap, std::uint64_t vram, std::string backend = "cuda",
              std::optional<std::uint64_t> free = std::nullopt) {
  GpuDevice g;
  g.id = std::move(id);
  g.vendor = std::move(vendor);
  g.name = "GPU " + g.id;
  g.compute_capability = std::move(cap);
  g.vram_bytes = vram;
  g.vram_free_bytes = free;
  g.compatible = true;
  g.backend = std::move(backend);
  return g;
}

// The GPU list stays empty, so plans made for this machine fall on the processor until a test
// fills in cards. Total and available RAM are separate arguments because they drive different
// results: the candidate filter cases vary the total, the memory note compares against what is
// available.
AutoConfigMachine cpu_machine(std::uint64_t ram = 32 * GiB, std::uint64_t available = 24 * GiB,
                              std::uint64_t disk = 500 * GiB) {
  AutoConfigMachine m;
  m.ram_bytes = ram;
  m.available_ram_bytes = available;
  m.disk_bytes = disk;
  m.cpu = "Test CPU";
  m.cpu_threads = 8;
  return m;
}

// Writes an entry that counts as agent-capable through its "coder" usage and that needs a full
// download, since the missing bytes equal the file size. Extra text goes just before the closing
// brace, so it must begin with a comma. It may repeat a key already written, such as missing_bytes
// or selected_quant, and the tests count on the later value winning.
std::string agent(std::string_view id, std::string_view cls, std::string_view file, std::uint64_t bytes,
                  std::string_view more = "") {
  return std::string(R"({"catalog_id":")") + std::string(id) + R"(","display_name":")" + std::string(id) +
         R"(","parameter_class":")" + std::string(cls) + R"(","usages":["coder"],"selected_file":")" +
         std::string(file) + R"(","selected_quant":"Q4_K_M","selected_bytes":)" + std::to_string(bytes) +
         R"(,"missing_bytes":)" + std::to_string(bytes) + std::string(more) + "}";
}

// Finds a proposal by its id instead of its position. The result refers into the given list, so
// that list must outlive it.
const AutoConfigProposal& preset(const std::vector<AutoConfigProposal>& ps, std::string_view id) {
  for (const auto& p : ps)
    if (p.id == id) return p;
  ADD_FAILURE() << "no preset " << id;
  // Static because the function returns a reference: a plain local would be gone by the time the
  // caller reads it.
  static AutoConfigProposal none;
  return none;
}

// Keeps the order of the plan, so comparisons against it check which card comes first as well as
// which cards are used.
std::vector<std::string> ids(const std::vector<const GpuDevice*>& plan) {
  std::vector<std::string> out;
  for (const auto* g : plan) out.push_back(g->id);
  return out;
}

// Labels and agent capability are decided separately. A file name holding "coder" or a catalog id
// of "devstral" earns the Code label but does not make an agent, while the usage "coder" gives
// both. Usages match by exact case, so "Agent" yields nothing. The certified badge appears in the
// cases with an observed role and follows the installed badge.
TEST(AutoConfigEntry, UseLabelsAgentAndBadges) {
  struct Case {
    const char* json;
    std::vector<std::string> covers;
    bool agent;
    std::vector<std::string> badges;
  };
  const Case cases[] = {
      {R"({"display_name":"DeepSeek R1 Distill"})", {"Raisonnement"}, false, {}},
      {R"({"selected_file":"qwen-coder-7b.gguf"})", {"Code"}, false, {}},
      {R"({"usages":["Agent"]})", {}, false, {}},
      {R"({"tools_proven":true})", {"Recherche"}, false, {}},
      {R"({})", {}, false, {}},
      {R"({"catalog_id":"devstral"})", {"Code"}, false, {}},
      {R"({"usages":["coder"]})", {"Code", "Agent"}, true, {}},
      {R"({"candidate_roles":["front"],"usages":["reasoning"],"observed_roles":["agent"]})",
       {"Discussion", "Agent", "Raisonnement"}, true, {"Certifié MVD"}},
      {R"({"installed":true,"installed_path":"/m/a.gguf"})", {}, false, {"Installé"}},
      {R"({"installed":true,"observed_roles":["front"],"usages":["discussion","agent"],"tools_proven":true})",
       {"Discussion", "Agent", "Recherche"}, true, {"Installé", "Certifié MVD"}},
  };
  // The single functions and the built choice are checked on the same entry, so the choice cannot
  // drift from the rules it is built on.
  for (const auto& c : cases) {
    const auto e = entry(c.json);
    EXPECT_EQ(model_use_labels(e), c.covers) << c.json;
    EXPECT_EQ(model_is_agent_capable(e), c.agent) << c.json;
    const auto choice = build_model_choice(e);
    EXPECT_EQ(choice.badges, c.badges) << c.json;
    EXPECT_EQ(choice.covers, c.covers) << c.json;
    EXPECT_EQ(choice.download_required, !e.installed) << c.json;
  }
}

// An empty or unlisted fit ranks 1, the same as "not_recommended" and above "very_slow" at 0, so
// an entry without a verdict is not put last.
TEST(AutoConfigEntry, FitRankAndParameterCount) {
  const std::pair<const char*, int> fits[] = {{"recommended", 3}, {"limited", 2}, {"very_slow", 0},
                                              {"not_recommended", 1}, {"pagefile", 1}, {"", 1}};
  for (const auto& [fit, rank] : fits)
    EXPECT_EQ(fit_rank(entry(std::string(R"({"fit":")") + fit + "\"}")), rank) << fit;
  // Outer blanks and trailing B letters of either case are dropped before the number is read: "
  // 14b " gives 14 and "7Bb" gives 7. In "8 B" a blank remains after the number, so there is no
  // count. "inf" is refused even though common number parsers accept it, because an infinite size
  // would outrank real ones.
  const std::pair<const char*, std::optional<double>> classes[] = {
      {"8B", 8}, {" 14b ", 14}, {"1.5B", 1.5}, {"7Bb", 7}, {"MoE", std::nullopt}, {"", std::nullopt},
      {"B", std::nullopt}, {"8 B", std::nullopt}, {"inf", std::nullopt}};
  for (const auto& [cls, want] : classes) EXPECT_EQ(parameter_count(cls), want) << cls;
}

TEST(AutoConfigEntry, BackendLabelAndContextReason) {
  // Vendor names and backend names both lead to a label, whatever their case. An empty name stays
  // empty instead of falling back to the processor.
  const std::pair<const char*, const char*> labels[] = {{"amd", "Vulkan"}, {"VULKAN", "Vulkan"}, {"cpu", "CPU"},
                                                        {"Cuda", "CUDA"},  {"nvidia", "CUDA"},   {"Metal", "Metal"},
                                                        {"", ""}};
  for (const auto& [in, out] : labels) EXPECT_EQ(backend_display_label(in), out) << in;
  // 32768 / 1024 = 32, hence "32K"; 1000 and 512 are below 1024 and are written as they stand.
  // Zero stands for no calibrated context and selects the Auto sentence.
  EXPECT_EQ(proposal_context_reason(32768), "Contexte calibré : 32K");
  EXPECT_EQ(proposal_context_reason(1000), "Contexte calibré : 1000");
  EXPECT_EQ(proposal_context_reason(512), "Contexte calibré : 512");
  EXPECT_EQ(proposal_context_reason(0),
            "Contexte Auto : calibration stable actuelle, sinon démarrage prudent à 4K maximum");
  // "agent" stands here twice so that removing just the first match would fail, and the entries
  // left must keep their order.
  std::vector<std::string> roles{"front", "agent", "fast", "agent"};
  remove_agent_entries(roles);
  EXPECT_EQ(roles, (std::vector<std::string>{"front", "fast"}));
}

// Covers the three ways to a plan: one card that holds the model, the pair of a matching instance,
// or a fallback pair. An empty plan means the processor. Sizes sit close to the limits: two 8 GiB
// cards take 12 GiB together but not 14, and 19 GiB is too much for a single 20 GiB card.
TEST(AutoConfigGpuPlan, Table) {
  test::TempDir dir;
  dir.write("a.gguf", "x");
  const std::string path = (dir / "a.gguf").string();
  // Entry and instance carry the same path, which is what lets an instance's pair apply to the
  // entry. The row with an entry that is not installed has no such path and therefore gets the
  // fallback order.
  const auto installed = [&](std::uint64_t w) {
    return entry(R"({"installed":true,"installed_path":")" + path + R"(","selected_bytes":)" + std::to_string(w) + "}");
  };
  // The default split is "layer", the form whose pair is reused. An instance with another split, a
  // repeated id or cards of mixed vendors is passed over, and planning goes on to the fallback
  // pair.
  auto pair_instance = [&](std::vector<std::string> gpu_ids, std::string split = "layer") {
    InstanceRecord r;
    r.model_file = path;
    r.backend = "cuda";
    r.gpu_ids = std::move(gpu_ids);
    r.split_mode = std::move(split);
    return r;
  };
  const std::vector<GpuDevice> two_cards = {gpu("nvidia-0", "nvidia", "8.9", 12 * GiB),
                                            gpu("nvidia-1", "nvidia", "8.6", 24 * GiB)};
  // Two equal cards make the source of a pair visible: the fallback gives nvidia-0 first, so a
  // plan starting with nvidia-1 can only come from the instance.
  const std::vector<GpuDevice> eights = {gpu("nvidia-0", "nvidia", "8.6", 8 * GiB),
                                         gpu("nvidia-1", "nvidia", "8.6", 8 * GiB)};
  const std::vector<GpuDevice> small_pair = {gpu("nvidia-0", "nvidia", "8.6", 2 * GiB),
                                             gpu("nvidia-1", "nvidia", "8.6", 20 * GiB)};
  // One byte more than the pair before it, to pin the bound as strict: exactly 2 GiB never joins a
  // pair, 2 GiB + 1 does. With equal capability the larger card leads, so the 20 GiB one comes
  // first in the plan.
  const std::vector<GpuDevice> just_above = {gpu("nvidia-0", "nvidia", "8.6", 2 * GiB + 1),
                                             gpu("nvidia-1", "nvidia", "8.6", 20 * GiB)};
  // The AMD card is the largest here, yet the plan uses the two 6 GiB NVIDIA cards for 9 GiB,
  // since a pair does not mix vendors.
  const std::vector<GpuDevice> mixed = {gpu("amd-0", "amd", "", 8 * GiB, "vulkan"),
                                        gpu("nvidia-0", "nvidia", "8.6", 6 * GiB),
                                        gpu("nvidia-1", "nvidia", "8.6", 6 * GiB)};
  // With 80 GiB and the highest capability this card would win on every other ground, so an empty
  // plan shows that the compatible flag alone rules it out.
  GpuDevice refused = gpu("nvidia-9", "nvidia", "9.0", 80 * GiB);
  refused.compatible = false;
  struct Case {
    const char* what;
    CatalogViewModel candidate;
    std::vector<GpuDevice> gpus;
    std::vector<InstanceRecord> instances;
    std::vector<std::string> plan;
  };
  const Case cases[] = {
      {"first fit in capability order", installed(10 * GiB), two_cards, {}, {"nvidia-1"}},
      {"14 GiB on two 8 GiB cards", installed(14 * GiB), eights, {}, {}},
      {"fallback pair of two 8 GiB cards", installed(12 * GiB), eights, {}, {"nvidia-0", "nvidia-1"}},
      {"a 2 GiB card never pairs", installed(19 * GiB), small_pair, {}, {}},
      {"a card just above 2 GiB pairs", installed(19 * GiB), just_above, {}, {"nvidia-1", "nvidia-0"}},
      {"instance pair used in its order", installed(12 * GiB), eights, {pair_instance({"nvidia-1", "nvidia-0"})},
       {"nvidia-1", "nvidia-0"}},
      {"row split skipped", installed(12 * GiB), eights, {pair_instance({"nvidia-1", "nvidia-0"}, "row")},
       {"nvidia-0", "nvidia-1"}},
      {"one id twice skipped", installed(12 * GiB), eights, {pair_instance({"nvidia-1", "nvidia-1"})},
       {"nvidia-0", "nvidia-1"}},
      {"AMD + NVIDIA instance falls back", installed(9 * GiB), mixed, {pair_instance({"amd-0", "nvidia-1"})},
       {"nvidia-0", "nvidia-1"}},
      {"not installed never matches an instance",
       entry(R"({"selected_bytes":)" + std::to_string(12 * GiB) + "}"), eights,
       {pair_instance({"nvidia-1", "nvidia-0"})}, {"nvidia-0", "nvidia-1"}},
      {"size 0", installed(0), two_cards, {}, {}},
      {"incompatible card ignored", installed(10 * GiB), {refused}, {}, {}},
      {"unparsable capability sorts by memory", installed(4 * GiB),
       {gpu("intel-0", "intel", "", 8 * GiB, "vulkan"), gpu("amd-1", "amd", "x", 16 * GiB, "vulkan")}, {},
       {"amd-1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(plan_candidate_gpus(c.candidate, c.gpus, c.instances)), c.plan) << c.what;
}

// A budget is the card's memory less 768 MiB: 8 GiB is 8192 MiB and gives 7424, 24 GiB is 24576
// MiB and gives 23808. Card "b" has exactly 768 MiB, so nothing would be left, and that is an
// error instead of a budget of zero.
TEST(AutoConfigGpuPlan, Budgets) {
  const std::vector<GpuDevice> gpus = {gpu("a", "nvidia", "8.6", 24 * GiB), gpu("b", "nvidia", "8.6", 768 * 1048576),
                                       gpu("c", "nvidia", "8.6", 8 * GiB)};
  // Asked for in the reverse of the cards' order: budgets follow the requested ids, so they line
  // up with a plan.
  auto ok = gpu_budgets_mib({"c", "a"}, gpus);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::uint32_t>{7424, 23808}));
  // One unknown id fails the whole request even though "a" is valid, so a caller never gets a list
  // shorter than its plan.
  for (const auto& bad : {std::vector<std::string>{"b"}, {"a", "z"}}) {
    auto r = gpu_budgets_mib(bad, gpus);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Budget GPU invalide");
  }
  // An empty plan is valid and gives an empty list; running on the processor is not an error.
  EXPECT_TRUE(gpu_budgets_mib({}, gpus)->empty());
}

// Which files become candidates: every preset's pick, over one catalog.
std::vector<std::string> picked_files(const std::vector<AutoConfigProposal>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.agent.file);
  return out;
}

TEST(AutoConfigPresets, CandidateFilters) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    AutoConfigMachine machine;
    std::vector<std::string> allowed;  // every pick is one of these; empty: no proposal
  };
  const Case cases[] = {
      {"size rule keeps the 8B files",
       {agent("small", "1.5B", "small.gguf", 1 * GiB), agent("big", "8B", "big-q4.gguf", 5 * GiB,
                                                              R"(,"variants":[{"file":"big-q5.gguf","quant":"Q5_K_M",)"
                                                              R"("bytes":6000000000,"installed":false,"installed_path":"",)"
                                                              R"("fit":"","context_auto":0}])")},
       cpu_machine(), {"big-q4.gguf", "big-q5.gguf"}},
      {"unreadable class beside 14B removed",
       {agent("moe", "MoE", "moe.gguf", 1 * GiB), agent("mid", "14B", "mid.gguf", 8 * GiB)}, cpu_machine(),
       {"mid.gguf"}},
      {"all unreadable: nothing removed",
       {agent("a", "MoE", "a.gguf", 1 * GiB, R"(,"tools_proven":true)"), agent("b", "?", "b.gguf", 2 * GiB)},
       cpu_machine(), {"a.gguf", "b.gguf"}},
      {"Q3 and Q2 dropped, lower case kept",
       {agent("m", "8B", "m-q3.gguf", 3 * GiB,
              R"(,"selected_quant":"Q3_K_M","variants":[{"file":"m-q2.gguf","quant":"Q2_K","bytes":2000000000,)"
              R"("installed":false,"installed_path":"","fit":"","context_auto":0},{"file":"m-lq3.gguf",)"
              R"("quant":"q3_k_m","bytes":3000000000,"installed":false,"installed_path":"","fit":"","context_auto":0}])")},
       cpu_machine(), {"m-lq3.gguf"}},
      {"a download beyond the disk dropped, installed kept",
       {agent("m", "30B", "m-big.gguf", 20 * GiB,
              R"(,"variants":[{"file":"m-inst.gguf","quant":"Q4_K_M","bytes":21474836480,"installed":true,)"
              R"("installed_path":"/m/m-inst.gguf","fit":"","context_auto":0}])")},
       cpu_machine(64 * GiB, 60 * GiB, 21 * GiB), {"m-inst.gguf"}},
      {"16 GiB machine: 9.5 GiB limited, 10 GiB out",
       {agent("a", "8B", "a.gguf", 9 * GiB + GiB / 2), agent("b", "8B", "b.gguf", 10 * GiB)},
       cpu_machine(16 * GiB, 12 * GiB), {"a.gguf"}},
      {"8 GiB machine: budget 5 GiB", {agent("a", "8B", "a.gguf", 2 * GiB), agent("b", "8B", "b.gguf", 3 * GiB)},
       cpu_machine(8 * GiB, 6 * GiB), {"a.gguf"}},
      {"3 GiB machine: no processor candidate", {agent("a", "8B", "a.gguf", 1)}, cpu_machine(3 * GiB, 2 * GiB), {}},
      {"mmproj files never candidates",
       {agent("v", "8B", "v-mmproj.gguf", 1 * GiB),
        agent("w", "8B", "w.gguf", 2 * GiB,
              R"(,"variants":[{"file":"w-MMPROJ.gguf","quant":"Q4_K_M","bytes":1000,"installed":false,)"
              R"("installed_path":"","fit":"","context_auto":0}])")},
       cpu_machine(), {"w.gguf"}},
      {"not agent-capable ignored",
       {R"({"catalog_id":"chat","parameter_class":"8B","usages":["discussion"],"selected_file":"chat.gguf",)"
        R"("selected_quant":"Q4_K_M","selected_bytes":1000})",
        agent("a", "8B", "a.gguf", 2 * GiB)},
       cpu_machine(), {"a.gguf"}},
  };
  for (const auto& c : cases) {
    std::vector<CatalogViewModel> entries;
    for (const auto& j : c.entries) entries.push_back(entry(j));
    const auto ps = build_auto_config_presets(entries, c.machine, {}, {});
    if (c.allowed.empty()) {
      EXPECT_TRUE(ps.empty()) << c.what;
      continue;
    }
    // Five proposals come back even when one candidate survives, since several presets may pick
    // the same file. The count must hold before the picks are checked, or an empty list would pass
    // the loop below unseen.
    ASSERT_EQ(ps.size(), 5u) << c.what;
    for (const auto& f : picked_files(ps))
      EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), f), c.allowed.end()) << c.what << ": " << f;
    // No evidence was given, so the context stays 0, the Auto value.
    for (const auto& p : ps) EXPECT_EQ(p.agent.context, 0u) << c.what;
  }
  // Over the whole table the fit classes follow the plan and the RAM budget.
  const auto ps = build_auto_config_presets({entry(agent("a", "8B", "a.gguf", 9 * GiB + GiB / 2))},
                                            cpu_machine(16 * GiB, 12 * GiB), {}, {});
  ASSERT_EQ(ps.size(), 5u);
  EXPECT_EQ(ps[0].backend, "CPU");
}

// The presets share one candidate list and differ in how they rank it, so each block sets up
// candidates that differ in what that preset looks at.
TEST(AutoConfigPresets, PresetKeys) {
  // Appended after the defaults written by the entry builder, so its missing_bytes of 0 replaces
  // the full file size.
  const std::string inst = R"(,"installed":true,"installed_path":"/m/x.gguf","missing_bytes":0)";
  // Same fit and cost: the installed one wins speed in either order.
  for (bool installed_first : {true, false}) {
    std::vector<CatalogViewModel> es = {entry(agent("i", "8B", "i.gguf", 4 * GiB, inst)),
                                        entry(agent("n", "8B", "n.gguf", 4 * GiB))};
    // Both orders are tried because a tie settled by position would pass in one of them by chance.
    if (!installed_first) std::swap(es[0], es[1]);
    const auto ps = build_auto_config_presets(es, cpu_machine(), {}, {});
    EXPECT_EQ(preset(ps, "speed").agent.file, "i.gguf") << installed_first;
  }
  // An active-parameter token makes a 30B MoE cheaper than a dense 8B.
  {
    // The "a3b" in the id gives 3 billion active parameters, fewer than the dense model's 8, so
    // the MoE wins speed although its file is larger (12 GiB against 5). Quality goes by the full
    // 30B and lands on the same file.
    const auto ps = build_auto_config_presets(
        {entry(agent("qwen3-30b-a3b", "30B", "moe.gguf", 12 * GiB)), entry(agent("dense", "8B", "dense.gguf", 5 * GiB))},
        cpu_machine(64 * GiB, 60 * GiB), {}, {});
    EXPECT_EQ(preset(ps, "speed").agent.file, "moe.gguf");
    EXPECT_EQ(preset(ps, "quality").agent.file, "moe.gguf");
  }
  // Without evidence the context preset takes the last installed, else the last.
  {
    // The installed entry sits in the middle, so picking either the first or the last entry would
    // fail.
    const auto ps = build_auto_config_presets(
        {entry(agent("a", "8B", "a.gguf", 2 * GiB)), entry(agent("b", "8B", "b.gguf", 2 * GiB, inst)),
         entry(agent("c", "8B", "c.gguf", 2 * GiB))},
        cpu_machine(), {}, {});
    EXPECT_EQ(preset(ps, "context").agent.file, "b.gguf");
    const auto none = build_auto_config_presets(
        {entry(agent("a", "8B", "a.gguf", 2 * GiB)), entry(agent("c", "8B", "c.gguf", 2 * GiB))}, cpu_machine(), {},
        {});
    EXPECT_EQ(preset(none, "context").agent.file, "c.gguf");
  }
  // Balanced prefers one GPU, then the suited, larger, smaller-file model.
  {
    // The 8 GiB card holds the 4 GiB file but not the 9 GiB one. Balanced therefore takes the
    // smaller model on the card, while quality accepts the processor to get the 14B.
    AutoConfigMachine m = cpu_machine();
    m.gpus = {gpu("nvidia-0", "nvidia", "8.6", 8 * GiB)};
    const auto ps = build_auto_config_presets(
        {entry(agent("gpu-fit", "8B", "fit.gguf", 4 * GiB)), entry(agent("too-big", "14B", "big.gguf", 9 * GiB))}, m,
        {}, {});
    EXPECT_EQ(preset(ps, "balanced").agent.file, "fit.gguf");
    EXPECT_EQ(preset(ps, "balanced").backend, "CUDA");
    EXPECT_EQ(preset(ps, "quality").agent.file, "big.gguf");
    EXPECT_EQ(preset(ps, "quality").backend, "CPU");
  }
  // Polyvalent counts the use labels.
  {
    // The repeated usages replace the default "coder" list, giving "wide" more labels than the
    // Code and Agent of "narrow"; class and size are equal, so nothing else favours it.
    const auto ps = build_auto_config_presets(
        {entry(agent("wide", "8B", "wide.gguf", 2 * GiB, R"(,"usages":["coder","discussion","reasoning"])")),
         entry(agent("narrow", "8B", "narrow.gguf", 2 * GiB))},
        cpu_machine(), {}, {});
    EXPECT_EQ(preset(ps, "polyvalent").agent.file, "wide.gguf");
  }
}

// Follows evidence from matching a file, through swapping a download for its installed copy, to
// the context shown in proposals. Results are compared by address: the functions return a pointer
// or reference to what they were given, so the lists passed in must outlive the result.
TEST(AutoConfigPresets, EvidenceAndInstalledTwin) {
  test::TempDir dir;
  dir.write("inst.gguf", "x");
  const std::string path = (dir / "inst.gguf").string();
  // The catalog's pick is a download; the same file is installed under
  // another entry, and the evidence names it.
  const auto pick = entry(agent("m", "8B", "INST.gguf", 2 * GiB));
  const auto twin = entry(agent("m2", "8B", "inst.gguf", 2 * GiB,
                                R"(,"installed":true,"missing_bytes":0,"installed_path":")" + path + "\""));
  // The spelling differs in case from both entries, since bare names match without regard to case.
  const std::vector<LocalModelEvidence> bare = {{"Inst.GGUF", 8192}};
  EXPECT_EQ(find_local_evidence(pick, bare), &bare[0]);
  const std::vector<LocalModelEvidence> whole = {{path, 8192}};
  // A whole path matches an installed file only. The download has no path, and sharing the file
  // name is not enough.
  EXPECT_EQ(find_local_evidence(pick, whole), nullptr);
  EXPECT_EQ(find_local_evidence(twin, whole), &whole[0]);
  const std::vector<CatalogViewModel> cands = {pick, twin};
  const std::vector<LocalModelEvidence> twin_ev = {{"inst.gguf", std::nullopt}};
  EXPECT_EQ(&prefer_installed_twin(pick, cands, twin_ev), &cands[1]);
  // Without evidence the argument itself comes back, not its equal copy in the candidate list.
  EXPECT_EQ(&prefer_installed_twin(pick, cands, {}), &pick);
  // A longer name that merely holds the evidence's is another model: a bare
  // name inside "ba.gguf", a path inside a deeper one.
  dir.write("ba.gguf", "y");
  const auto other = entry(agent("m3", "8B", "ba.gguf", 2 * GiB,
                                 R"(,"installed":true,"missing_bytes":0,"installed_path":")" + (dir / "ba.gguf").string() + "\""));
  const auto lone = entry(agent("m4", "8B", "a.gguf", 2 * GiB));
  const std::vector<CatalogViewModel> others = {lone, other};
  EXPECT_EQ(&prefer_installed_twin(lone, others, {{"a.gguf", std::nullopt}}), &lone);
  // The path is absolute, so appending it to another folder gives a longer path that ends in the
  // full text of the first. A comparison by substring or ending would take the two for one file.
  const std::string deeper = (dir / "deep").string() + path;
  test::write_file(deeper, "z");
  // The link has another name but leads to the evidence's file, so it must match by the file
  // reached and not by its spelling. The deeper file must not replace it as a twin.
  std::filesystem::create_symlink(path, dir / "link.gguf");
  const auto linked = entry(agent("m5", "8B", "link.gguf", 2 * GiB,
                                  R"(,"installed":true,"missing_bytes":0,"installed_path":")" + (dir / "link.gguf").string() + "\""));
  const auto deep = entry(agent("m6", "8B", "deep.gguf", 2 * GiB,
                                R"(,"installed":true,"missing_bytes":0,"installed_path":")" + deeper + "\""));
  const std::vector<CatalogViewModel> by_path = {linked, deep};
  ASSERT_EQ(find_local_evidence(linked, whole), &whole[0]);
  EXPECT_EQ(&prefer_installed_twin(linked, by_path, whole), &linked);

  // The calibrated context counts only with an instance on the same GPUs.
  InstanceRecord cpu_instance;
  // No GPU ids here, which equals the empty plan of the machine without cards; the second instance
  // differs by a card that the machine does not have.
  cpu_instance.model_file = path;
  InstanceRecord gpu_instance = cpu_instance;
  gpu_instance.gpu_ids = {"nvidia-3"};
  struct Case {
    const char* what;
    std::vector<InstanceRecord> instances;
    std::vector<LocalModelEvidence> evidence;
    std::uint32_t context;
  };
  // A calibration holds for the cards it was run on, so the stored 8192 is used just when an
  // instance of the file has the planned GPUs. The first row puts the unsuitable instance first,
  // so looking no further than the first one would fail.
  const Case cases[] = {
      {"instance on the same (no) GPUs", {gpu_instance, cpu_instance}, whole, 8192},
      {"instance on other GPUs only", {gpu_instance}, whole, 0},
      {"no instance", {}, whole, 0},
      {"evidence without context", {cpu_instance}, {{path, std::nullopt}}, 0},
  };
  for (const auto& c : cases) {
    const auto ps = build_auto_config_presets({twin}, cpu_machine(), c.instances, c.evidence);
    ASSERT_EQ(ps.size(), 5u) << c.what;
    for (const auto& p : ps) {
      EXPECT_EQ(p.agent.context, c.context) << c.what;
      // The estimated flag, the source text and the fourth reason all depend on whether the
      // context is 0, and they must agree.
      EXPECT_EQ(p.estimated, c.context == 0) << c.what;
      EXPECT_EQ(p.source, c.context ? "Calibration locale actuelle" : "Estimation matérielle prudente") << c.what;
      EXPECT_EQ(p.reasons.at(3), proposal_context_reason(c.context)) << c.what;
    }
  }
}

// The note is a base sentence for GPU or processor followed by optional warnings in a fixed order.
// The warning texts begin with a blank because they are appended directly.
TEST(AutoConfigFields, MemoryNoteTable) {
  // 6 GiB free is more than the 5.5 GiB weight and still counts as occupied, so the check asks for
  // room beyond the weight; the roomy card's 11 GiB is enough.
  const GpuDevice busy = gpu("nvidia-0", "nvidia", "8.6", 12 * GiB, "cuda", 6 * GiB);
  const GpuDevice roomy = gpu("nvidia-1", "nvidia", "8.6", 12 * GiB, "cuda", 11 * GiB);
  // With no reading of free memory no warning is given: an unknown value is not taken as occupied.
  const GpuDevice unread = gpu("nvidia-2", "nvidia", "8.6", 12 * GiB);
  const std::string gpu_note =
      "GPU prioritaire, marge réservée pour le cache et le runtime. Estimation à confirmer au chargement.";
  const std::string vram = " La VRAM est actuellement occupée : les autres modèles devront être arrêtés avant chargement.";
  const std::string cpu_note = "Poids en RAM : fonctionnement CPU plus lent. La mémoire virtuelle n'est pas comptée.";
  const std::string short_ram =
      " La RAM libre actuelle est insuffisante selon cette estimation : libérez de la mémoire avant chargement.";
  const std::string low = " RAM libre faible : fermez des applications avant chargement.";
  // Used to test overflow. The need is a sum larger than the weight, so here it must stop at the
  // limit: then max available is enough and max - 1 is one byte short. A sum that wrapped round
  // would become small and make the second case pass as roomy.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t w55 = 5 * GiB + GiB / 2;
  struct Case {
    const char* what;
    std::vector<const GpuDevice*> plan;
    std::uint64_t weight;
    std::uint64_t available;
    std::string note;
  };
  // On the processor the need is weight plus a twentieth plus 2 GiB. For 4 GiB that is 6.2 GiB:
  // exactly that much passes, 6 GiB is short. For 1 GiB it is 3.05, so 2.5 GiB available gives
  // both the short and the low warning, in that order. A weight of 0 counts as unknown and is
  // short even with 100 GiB. The busy card listed twice still gives its warning once.
  const Case cases[] = {
      {"busy VRAM", {&busy}, w55, 20 * GiB, gpu_note + vram},
      {"no free reading", {&unread}, w55, 20 * GiB, gpu_note},
      {"busy on the second card, once", {&roomy, &busy, &busy}, w55, 20 * GiB, gpu_note + vram},
      {"GPU with low RAM", {&roomy}, w55, GiB * 5 / 2, gpu_note + low},
      {"CPU with room", {}, 4 * GiB, 20 * GiB, cpu_note},
      {"CPU short of RAM", {}, 4 * GiB, 6 * GiB, cpu_note + short_ram},
      {"CPU exact fit", {}, 4 * GiB, 4 * GiB + 4 * GiB / 20 + 2 * GiB, cpu_note},
      {"CPU low RAM", {}, 1 * GiB, GiB * 5 / 2, cpu_note + short_ram + low},
      {"weight 0", {}, 0, 100 * GiB, cpu_note + short_ram},
      {"sum saturated at the u64 limit (CPU)", {}, max, max, cpu_note},
      {"one byte short of the saturated sum", {}, max, max - 1, cpu_note + short_ram},
      {"weight at the u64 limit (GPU)", {&roomy}, max, max, gpu_note + vram},
  };
  for (const auto& c : cases) EXPECT_EQ(proposal_memory_note(c.plan, c.weight, c.available), c.note) << c.what;
  EXPECT_EQ(proposal_backend({}), "CPU");
  EXPECT_EQ(proposal_backend({&busy}), "CUDA");
}

// A 10 GiB file is too much for either 8 GiB card but fits the pair, so all five presets share one
// two-card plan. The 2.5 GiB of available RAM adds the low-memory warning even though the weights
// go to the cards.
TEST(AutoConfigPresets, TwoGpusAndLowMemory) {
  AutoConfigMachine m = cpu_machine(32 * GiB, GiB * 5 / 2);
  m.gpus = {gpu("nvidia-0", "nvidia", "8.6", 8 * GiB), gpu("nvidia-1", "nvidia", "8.6", 8 * GiB)};
  const auto ps = build_auto_config_presets({entry(agent("m", "14B", "m.gguf", 10 * GiB))}, m, {}, {});
  ASSERT_EQ(ps.size(), 5u);
  for (const auto& p : ps) {
    EXPECT_TRUE(p.multi_gpu);
    EXPECT_EQ(p.gpu_label, "GPU nvidia-0 + GPU nvidia-1");
    EXPECT_EQ(p.gpu_ids, (std::vector<std::string>{"nvidia-0", "nvidia-1"}));
    EXPECT_EQ(p.backend, "CUDA");
    EXPECT_TRUE(p.memory_note.ends_with(" RAM libre faible : fermez des applications avant chargement."));
    // The reasons have fixed places: summary, download state, memory note, then context. Other
    // tests read them by index too, so inserting one shifts the rest.
    EXPECT_EQ(p.reasons.at(0), "Un seul Agent · Q4_K_M");
    EXPECT_EQ(p.reasons.at(1), "Téléchargement nécessaire, aucun téléchargement automatique");
    EXPECT_EQ(p.reasons.at(2), p.memory_note);
    EXPECT_EQ(p.download_bytes, 10 * GiB);
    EXPECT_TRUE(p.agent.download_required);
    ASSERT_TRUE(p.machine.has_value());
    // The proposal carries the machine it was computed for, cards included, so it can be compared
    // with the machine found later.
    EXPECT_EQ(*p.machine, m);
  }
}

// Choices give one proposal per usable entry, where the presets give five over the whole list. The
// Q2 file and the chat model are left out, but the 1.5B stays: the size rule is a separate step
// that the caller applies afterwards.
TEST(AutoConfigChoices, IdsAndLargeModels) {
  const std::vector<CatalogViewModel> es = {
      entry(agent("tiny", "1.5B", "tiny.gguf", 1 * GiB)),
      entry(agent("gone", "8B", "gone.gguf", 2 * GiB, R"(,"selected_quant":"Q2_K")")),
      entry(R"({"catalog_id":"chat","usages":["discussion"],"selected_file":"c.gguf","selected_bytes":1000})"),
      entry(agent("big", "8B", "big.gguf", 4 * GiB))};
  auto choices = build_auto_config_choices(es, cpu_machine(), {}, {});
  std::vector<std::string> got;
  for (const auto& c : choices) got.push_back(c.id);
  EXPECT_EQ(got, (std::vector<std::string>{"choice:tiny:tiny.gguf", "choice:big:big.gguf"}));
  for (const auto& c : choices) EXPECT_EQ(c.title, "Équilibré");
  // Needs the same entries again, because a choice's written form holds no parameter class to
  // judge by.
  retain_choices_of_large_models(choices, es);
  ASSERT_EQ(choices.size(), 1u);
  EXPECT_EQ(choices[0].id, "choice:big:big.gguf");
}

// The slot is shared by all callers, and the object returned on success is what holds it. A second
// request fails at once with a message instead of waiting.
TEST(AutoConfigApplySlot, OneAtATimeAndFreedByTheGuard) {
  {
    auto first = acquire_apply_slot();
    ASSERT_TRUE(first.ok());
    auto second = acquire_apply_slot();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.message(), "Une configuration est déjà en cours d'application.");
    // Moving the guard hands over the slot. The emptied first result still exists, and neither it
    // nor the failed second request may release what the moved guard holds, so a further request
    // must fail.
    ApplySlot moved = std::move(first).value();
    EXPECT_FALSE(acquire_apply_slot().ok());
  }
  // An application that throws still frees the slot.
  try {
    // The guard lives inside the try block, so unwinding destroys it before the handler runs.
    // Declared outside, it would still hold the slot at the final check.
    auto slot = acquire_apply_slot();
    ASSERT_TRUE(slot.ok());
    throw std::runtime_error("failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(acquire_apply_slot().ok());
}

// Pins the written form byte for byte, key order included, so renaming, adding or reordering a
// field breaks it. The 4 GiB file needs 6.2 GiB and 2 GiB is available, yet the choice is still
// offered: the shortage shows as two warnings in the note and does not filter the entry out.
TEST(AutoConfigRecords, GoldenChoice) {
  test::TempDir dir;
  dir.write("m.gguf", "x");
  const std::string path = (dir / "m.gguf").string();
  AutoConfigMachine m = cpu_machine(16 * GiB, 2 * GiB, 100 * GiB);
  const auto e = entry(R"({"catalog_id":"devstral","display_name":"Devstral R1","parameter_class":"24B",)"
                       R"("candidate_roles":["front"],"observed_roles":["agent"],"usages":["coder"],)"
                       R"("selected_file":"m.gguf","selected_quant":"Q4_K_M","selected_bytes":4294967296,)"
                       R"("installed":true,"installed_path":")" + path + R"(","tools_proven":true})");
  // An instance without GPUs matches the processor plan, which lets the 32768 of the evidence
  // count; without it the context would be 0 and the proposal marked as estimated.
  InstanceRecord r;
  r.model_file = path;
  const auto choices = build_auto_config_choices({e}, m, {r}, {{path, 32768}});
  ASSERT_EQ(choices.size(), 1u);
  // The pieces are joined with nothing between them, so a blank at the end of a piece belongs to
  // the sentence. The memory note appears twice, once among the reasons and once as its own field,
  // and both copies must change together.
  const std::string want =
      R"({"id":"choice:devstral:m.gguf","title":"Équilibré","agent":{"name":"Devstral R1","catalog_id":"devstral",)"
      R"("path":")" + path + R"(","file":"m.gguf","installed":true,"download_required":false,"context":32768,)"
      R"("badges":["Installé","Certifié MVD"],"covers":["Discussion","Code","Agent","Raisonnement","Recherche"]},)"
      R"("vision":null,"front_enabled":false,"fast_enabled":false,"backend":"CPU","multi_gpu":false,)"
      R"("lazy_start":true,"flash_attention":false,"residency":"one","source":"Calibration locale actuelle",)"
      R"("estimated":false,"reasons":["Un seul Agent · Q4_K_M","Modèle déjà installé, aucun téléchargement",)"
      R"("Poids en RAM : fonctionnement CPU plus lent. La mémoire virtuelle n'est pas comptée. La RAM libre )"
      R"(actuelle est insuffisante selon cette estimation : libérez de la mémoire avant chargement. RAM libre )"
      R"(faible : fermez des applications avant chargement.","Contexte calibré : 32K"],"gpu_label":"",)"
      R"("machine":{"ram_bytes":17179869184,"available_ram_bytes":2147483648,"disk_bytes":107374182400,)"
      R"("cpu":"Test CPU","cpu_threads":8,"gpus":[]},"gpu_ids":[],"quant":"Q4_K_M","weight_bytes":4294967296,)"
      R"("download_bytes":0,"memory_note":"Poids en RAM : fonctionnement CPU plus lent. La mémoire virtuelle )"
      R"(n'est pas comptée. La RAM libre actuelle est insuffisante selon cette estimation : libérez de la )"
      R"(mémoire avant chargement. RAM libre faible : fermez des applications avant chargement."})";
  EXPECT_EQ(codec::to_compact(choices[0]), want);
}

}  // namespace
}  // namespace mvd
