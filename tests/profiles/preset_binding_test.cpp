// Carrying a preset into the placement file, in memory, over real GGUF
// headers for the trained context; and the stop rules of the agent switch.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "profiles/preset_binding.hpp"
#include "profiles/preset_switch.hpp"
#include "support/gguf_writer.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Starts with values the preset replaces or clears, such as "old-profile", so that a test can tell
// a field that was written from one that was left alone.
InstanceRecord instance(std::string id, std::string model, std::vector<std::string> roles,
                        std::vector<std::string> gpus = {}, std::uint32_t context = 0) {
  InstanceRecord r;
  r.id = std::move(id);
  r.model_file = std::move(model);
  r.roles = std::move(roles);
  r.gpu_ids = std::move(gpus);
  r.context_tokens = context;
  r.gpu_mode = "auto";
  r.cpu_weights = "auto";
  r.offload_profile = "old-profile";
  return r;
}

// The values are set apart from the instance's on purpose: mode "single" against "auto", 28
// layers, a 3 to 1 split. cpu_weights is empty so that a filled-in default shows.
AgentPreset preset(std::string model, std::vector<std::string> gpus = {}) {
  AgentPreset p;
  p.id = "preset-1";
  p.name = "Rapide";
  p.model_file = std::move(model);
  p.runtime_id = "mvd-local-gguf";
  p.backend = "cuda";
  p.gpu_mode = "single";
  p.gpu_ids = std::move(gpus);
  p.split_mode = "layer";
  p.tensor_split = {3, 1};
  p.gpu_layers = 28;
  p.cpu_weights = "";
  p.cpu_moe_layers = 4;
  p.cpu_moe_all = true;
  return p;
}

std::vector<std::vector<std::string>> roles_of(const PlacementFile& f) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : f.instances) out.push_back(r.roles);
  return out;
}

TEST(PresetBinding, ApplyCopiesThePlacementAndFillsAutomaticDefaults) {
  struct Row {
    std::vector<std::string> gpus;
    std::string cpu_weights;
    std::string gpu_mode_after;
    std::string cpu_weights_after;
  };
  // The preset says "single" in all three rows. With no GPU listed the instance still gets "auto";
  // with one or two it keeps "single". Empty cpu weights become "auto", while "ram" is kept.
  const Row rows[] = {
      {{}, "", "auto", "auto"},
      {{"0"}, "", "single", "auto"},
      {{"0", "1"}, "ram", "single", "ram"},
  };
  for (const auto& row : rows) {
    // The GPU list is replaced, not merged: "9" is gone in all rows, even where the preset lists
    // none. The instance and the preset name different models to show that the model file is not
    // copied.
    InstanceRecord r = instance("inst-7", "/m/a.gguf", {"front"}, {"9"}, 4096);
    r.excluded_roles = {"vision"};
    AgentPreset p = preset("/m/b.gguf", row.gpus);
    p.cpu_weights = row.cpu_weights;
    apply_preset_to_instance(r, p);
    EXPECT_EQ(r.gpu_mode, row.gpu_mode_after);
    EXPECT_EQ(r.cpu_weights, row.cpu_weights_after);
    EXPECT_EQ(r.gpu_ids, row.gpus);
    EXPECT_EQ(r.runtime_id, "mvd-local-gguf");
    EXPECT_EQ(r.backend, "cuda");
    EXPECT_EQ(r.split_mode, "layer");
    EXPECT_EQ(r.tensor_split, (std::vector<std::uint32_t>{3, 1}));
    EXPECT_EQ(r.gpu_layers, 28u);
    EXPECT_EQ(r.cpu_moe_layers, 4u);
    EXPECT_TRUE(r.cpu_moe_all);
    // The old profile described the placement that was just replaced, so it is cleared, and the
    // instance is marked manual.
    EXPECT_TRUE(r.offload_profile.empty());
    EXPECT_TRUE(r.manual);
    // What the preset does not describe stays the instance's.
    EXPECT_EQ(r.id, "inst-7");
    EXPECT_EQ(r.model_file, "/m/a.gguf");
    EXPECT_EQ(r.roles, std::vector<std::string>{"front"});
    EXPECT_EQ(r.excluded_roles, std::vector<std::string>{"vision"});
    EXPECT_EQ(r.context_tokens, 4096u);
  }
}

TEST(PresetBinding, RoleMovesToTheModelsInstancesOnly) {
  // An unserved model gets a new instance with the role, taken from every other instance.
  PlacementFile f;
  f.instances = {instance("inst-a", "/m/a.gguf", {"vision", "front"}), instance("inst-b", "/m/b.gguf", {"vision"})};
  auto kept = bind_preset_role(f, preset("/m/c.gguf"), 0, "vision");
  ASSERT_TRUE(kept.ok()) << kept.error().message;
  ASSERT_EQ(f.instances.size(), 3u);
  // "vision" leaves inst-a, which keeps "front", and inst-b, which is left with no role but stays
  // in the list. The new instance is added at the end with the role.
  EXPECT_EQ(roles_of(f), (std::vector<std::vector<std::string>>{{"front"}, {}, {"vision"}}));
  const InstanceRecord& made = f.instances[2];
  EXPECT_EQ(made.id.rfind("inst-", 0), 0u) << made.id;
  // The id has the form inst-x-y, hence two dashes.
  EXPECT_EQ(std::count(made.id.begin(), made.id.end(), '-'), 2) << made.id;
  EXPECT_EQ(made.model_file, "/m/c.gguf");
  // A new instance copies the preset as it is: empty cpu weights stay empty.
  EXPECT_EQ(made.cpu_weights, "");
  // The preset lists no GPU, yet "single" stays. Applied to an existing instance, the same preset
  // gives "auto", as the next case shows.
  EXPECT_EQ(made.gpu_mode, "single");
  EXPECT_TRUE(made.manual);

  // An existing instance of the model appends the role after its own.
  PlacementFile g;
  g.instances = {instance("inst-b", "/m/b.gguf", {"front", "agent"}), instance("inst-a", "/m/a.gguf", {"vision"})};
  ASSERT_TRUE(bind_preset_role(g, preset("/m/a.gguf"), 0, "front").ok());
  // "front" is taken from inst-b, which keeps "agent", and goes after "vision" on inst-a. No third
  // instance is made, since the model already has one.
  EXPECT_EQ(roles_of(g), (std::vector<std::vector<std::string>>{{"agent"}, {"vision", "front"}}));
  EXPECT_EQ(g.instances[1].gpu_mode, "auto");
  EXPECT_EQ(g.instances[1].cpu_weights, "auto");

  // Two instances of one model both take the role; the first takes the placement.
  PlacementFile h;
  h.instances = {instance("inst-1", "/m/a.gguf", {"front"}, {}, 2048), instance("inst-2", "/m/a.gguf", {}, {}, 1024),
                 instance("inst-3", "/m/b.gguf", {"agent"}, {}, 4096)};
  auto k = bind_preset_role(h, preset("/m/a.gguf"), 0, "agent");
  ASSERT_TRUE(k.ok());
  // The request is 0, so the context comes from inst-3, which held the agent role. It has to be
  // read before the role is taken away from that instance.
  EXPECT_EQ(*k, 4096u);
  EXPECT_EQ(roles_of(h), (std::vector<std::vector<std::string>>{{"front", "agent"}, {"agent"}, {}}));
  // inst-1 is the model's first instance, so it gets the placement and the 4096 tokens in place of
  // its 2048. inst-2 gains only the role and keeps its 1024 tokens and its empty backend.
  EXPECT_EQ(h.instances[0].context_tokens, 4096u);
  EXPECT_EQ(h.instances[0].backend, "cuda");
  EXPECT_EQ(h.instances[1].context_tokens, 1024u);
  EXPECT_EQ(h.instances[1].backend, "");
}

TEST(PresetBinding, PresetWithoutModelChangesNothing) {
  PlacementFile f;
  f.instances = {instance("inst-a", "/m/a.gguf", {"agent"})};
  const PlacementFile before = f;
  // Spaces and tabs alone count as no model. The refusal comes before any change: the agent role,
  // which binding would have moved, is still on inst-a.
  auto r = bind_preset_role(f, preset("  \t"), 0, "agent");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kPresetWithoutModelText);
  EXPECT_EQ(f.instances, before.instances);
}

TEST(PresetBinding, KeptContextFollowsTheTrainedContext) {
  test::TempDir dir;
  struct Row {
    const char* label;
    std::optional<std::uint32_t> trained;  // none: no context key at all
    std::uint32_t kept;
  };
  // The instance holds 32768. Trained for 8192, the model cannot serve that, and the context falls
  // to 0, not to 8192. A larger or equal trained context keeps 32768. The values 400 and 1048576
  // are treated like a missing key, so they do not lower it either.
  const Row rows[] = {
      {"trained smaller", 8192, 0},   {"trained larger", 65536, 32768}, {"implausibly small", 400, 32768},
      {"out of range", 1048576, 32768}, {"no key", std::nullopt, 32768},  {"trained equal", 32768, 32768},
  };
  int n = 0;
  for (const auto& row : rows) {
    const fs::path model = dir.path() / ("m" + std::to_string(n++) + ".gguf");
    test::GgufBuilder b;
    // The context key is prefixed with the architecture named here, so the two strings must agree
    // for the header to be understood.
    b.add_string("general.architecture", "llama");
    if (row.trained) b.add_u32("llama.context_length", *row.trained);
    test::write_file(model, b.bytes());

    PlacementFile f;
    f.instances = {instance("inst-x", model.string(), {"front"}, {}, 32768)};
    // A saved placement of the same model that differs from the preset: "multi" on the cpu over
    // two GPUs, not manual. The binding must bring it into line along with the instance, context
    // included.
    f.placements = {SavedPlacement{model.string(), "multi", "cpu", {"0", "1"}, "row", {1, 1}, 3, 99, false}};
    auto k = bind_preset_role(f, preset(model.string(), {"0"}), 0, "front");
    ASSERT_TRUE(k.ok()) << row.label;
    EXPECT_EQ(*k, row.kept) << row.label;
    EXPECT_EQ(f.instances[0].context_tokens, row.kept) << row.label;
    const SavedPlacement& p = f.placements[0];
    EXPECT_EQ(p.context_tokens, row.kept) << row.label;
    EXPECT_EQ(p.mode, "single") << row.label;
    EXPECT_EQ(p.backend, "cuda") << row.label;
    EXPECT_EQ(p.gpu_ids, std::vector<std::string>{"0"}) << row.label;
    EXPECT_EQ(p.gpu_layers, 28u) << row.label;
    EXPECT_TRUE(p.manual) << row.label;
  }
}

TEST(PresetBinding, AgentContextComesFromTheRequestOrTheInstances) {
  struct Row {
    const char* label;
    std::vector<InstanceRecord> instances;
    std::uint32_t requested;
    std::uint32_t kept;
  };
  // The order of preference: a request above 511 wins; otherwise the agent's instance, even when
  // it runs another model and the preset's own model is listed first (8192 over 2048); then the
  // model's instance; and last the small request itself, 256.
  const Row rows[] = {
      {"request above 511", {instance("i1", "/m/b.gguf", {"agent"}, {}, 8192)}, 4096, 4096},
      {"small request: the agent's instance",
       {instance("i0", "/m/a.gguf", {"front"}, {}, 2048), instance("i1", "/m/b.gguf", {"agent"}, {}, 8192)},
       256,
       8192},
      {"no agent: the model's instance", {instance("i0", "/m/a.gguf", {"front"}, {}, 2048)}, 256, 2048},
      {"nothing: the request", {instance("i0", "/m/c.gguf", {"front"}, {}, 2048)}, 256, 256},
  };
  for (const auto& row : rows) {
    PlacementFile f;
    f.instances = row.instances;
    auto k = bind_preset_role(f, preset("/m/a.gguf"), row.requested, "agent");
    ASSERT_TRUE(k.ok()) << row.label;
    EXPECT_EQ(*k, row.kept) << row.label;
  }
}

TEST(PresetBinding, SharedInstanceServesAnotherRole) {
  const std::vector<InstanceRecord> list = {instance("i0", "/m/b.gguf", {"front"}),
                                            instance("i1", "/m/a.gguf", {"agent"}),
                                            instance("i2", "/m/a.gguf", {"agent", "vision"})};
  // i0 has another model and i1 serves nothing but the agent, so i2 is found for its "vision"
  // role. Asked for "vision" instead, i1 comes first, because "agent" is then the other role.
  auto found = find_shared_instance(list, "/m/a.gguf", "agent");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "i2");
  EXPECT_FALSE(find_shared_instance(list, "/m/a.gguf", "vision") == std::nullopt);
  EXPECT_EQ(find_shared_instance(list, "/m/a.gguf", "vision")->id, "i1");
  EXPECT_FALSE(find_shared_instance(list, "/m/c.gguf", "agent"));
}

TEST(PresetBinding, Overlap) {
  struct Row {
    std::string a;
    std::vector<std::string> ga;
    std::string b;
    std::vector<std::string> gb;
    bool overlap;
  };
  // Separate GPU lists keep two models apart, and one common GPU is enough to overlap. An empty
  // list means automatic choice, which could land on any GPU, so it overlaps. The same model
  // overlaps itself even on separate GPUs.
  const Row rows[] = {
      {"/m/a.gguf", {"0"}, "/m/b.gguf", {"1"}, false},
      {"/m/a.gguf", {"0"}, "/m/b.gguf", {}, true},
      {"/m/a.gguf", {}, "/m/b.gguf", {"1"}, true},
      {"/m/a.gguf", {"0", "1"}, "/m/b.gguf", {"1", "2"}, true},
      {"/m/a.gguf", {"0"}, "/m/a.gguf", {"1"}, true},
  };
  for (const auto& r : rows) EXPECT_EQ(instances_overlap(r.a, r.ga, r.b, r.gb), r.overlap) << r.a << r.b;
}

TEST(PresetSwitchStops, StopTestAndWalk) {
  struct Row {
    const char* label;
    std::vector<InstanceRecord> instances;
    std::vector<std::string> preset_gpus;
    bool running;
    bool needed;
    std::vector<std::string> stopped;
  };
  // Two questions with separate answers. instances_to_stop lists the instances that serve the
  // agent or hold the preset's model, whatever their GPUs. agent_stop_needed says whether a stop
  // is required: the agent's instance overlaps the preset, or the preset's own model is running.
  // Hence the first row needs no stop but still lists i0.
  const Row rows[] = {
      {"agent elsewhere on disjoint GPUs", {instance("i0", "/m/b.gguf", {"agent"}, {"1"})}, {"0"}, false, false,
       {"i0"}},
      {"agent on a shared GPU", {instance("i0", "/m/b.gguf", {"agent"}, {"0"})}, {"0"}, false, true, {"i0"}},
      {"agent on automatic GPUs", {instance("i0", "/m/b.gguf", {"agent"}, {})}, {"0"}, false, true, {"i0"}},
      {"own model idle", {instance("i0", "/m/a.gguf", {"front"}, {"1"})}, {"0"}, false, false, {"i0"}},
      {"own model running",
       {instance("i0", "/m/a.gguf", {"front"}, {"1"}), instance("i1", "/m/c.gguf", {"vision"}, {"0"})},
       {"0"},
       true,
       true,
       {"i0"}},
      {"other roles never stop", {instance("i0", "/m/c.gguf", {"front"}, {"0"})}, {"0"}, true, false, {}},
  };
  for (const auto& row : rows) {
    // The preset's model is /m/a.gguf in all rows. In "own model running", i1 shares GPU 0 with it
    // but serves only "vision", so it is not in the list.
    const AgentPreset p = preset("/m/a.gguf", row.preset_gpus);
    EXPECT_EQ(agent_stop_needed(row.instances, p, row.running), row.needed) << row.label;
    std::vector<std::string> ids;
    for (const auto& r : instances_to_stop(row.instances, p)) ids.push_back(r.id);
    EXPECT_EQ(ids, row.stopped) << row.label;
  }
}

}  // namespace
}  // namespace mvd
