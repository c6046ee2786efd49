// A model split by layers over two cards, the validated CUDA split test and
// the rows of a list of ids.
#include <gtest/gtest.h>

#include "planning/gpu_isolation.hpp"

namespace mvd::planning {
namespace {

RuntimeBinaryCaps split_caps() {
  RuntimeBinaryCaps c;
  c.supports_device = c.supports_list_devices = c.device_selection = true;
  c.supports_split_mode = c.supports_tensor_split = c.supports_fit = c.supports_gpu_layers = true;
  c.supports_no_mmap = c.supports_parallel = true;
  return c;
}

MultiGpuInput split_input() {
  MultiGpuInput in;
  in.base.proof = BinaryProof{"/opt/cuda/llama-server", 1, 2, 3};
  in.base.base_args = {"--model", "/m/a.gguf", "--ctx-size", "2048", "-ngl", "20", "--port", "8080"};
  in.base.cpu_weights = "auto";
  in.base.rows = {{"nvidia-0", "RTX 3060", "nvidia", "cuda", 12ull << 30, 0, true},
                  {"nvidia-1", "RTX 4090", "nvidia", "cuda", 24ull << 30, 1, true}};
  in.base.context_tokens = 8192;
  in.base.caps = split_caps();
  in.base.devices = {{"CUDA0", "RTX 3060"}, {"CUDA1", "rtx-4090"}};
  in.tensor_split = {3, 1};
  in.gpu_layers = 40;
  in.label = "CUDA";
  return in;
}

using Args = std::vector<std::string>;

TEST(MultiGpuSplit, TwoIdentifiedCardsGetTheLayerSplitTail) {
  const auto plan = multi_gpu_split_args(split_input());
  ASSERT_EQ(plan.refusal, "");
  EXPECT_EQ(plan.args, (Args{"--model", "/m/a.gguf", "--port", "8080", "--ctx-size", "8192", "--no-mmap", "--parallel",
                             "1", "--device", "CUDA0,CUDA1", "--split-mode", "layer", "--tensor-split", "3,1",
                             "--n-gpu-layers", "40", "--fit", "off"}));
  EXPECT_EQ(plan.device, "CUDA0,CUDA1");
  EXPECT_EQ(plan.gpu_ids, (std::vector<std::string>{"nvidia-0", "nvidia-1"}));
  EXPECT_TRUE(plan.layers_pinned);
  EXPECT_EQ(plan.pinned_gpu_layers, 40u);
  EXPECT_EQ(plan.env_remove, (std::vector<std::string>{"CUDA_VISIBLE_DEVICES", "GGML_VK_VISIBLE_DEVICES"}));
  EXPECT_TRUE(plan.env_set.empty());
  EXPECT_EQ(plan.executable, "/opt/cuda/llama-server");
  EXPECT_TRUE(plan.executable_stamp.eq(BinaryProof{"/opt/cuda/llama-server", 1, 2, 3}));
}

TEST(MultiGpuSplit, AllOnGpuPinsEveryLayerAndPrefersLoadModeNone) {
  auto in = split_input();
  in.base.cpu_weights = "forbidden";
  in.base.caps.supports_load_mode_none = true;
  in.base.context_tokens = 0;
  const auto plan = multi_gpu_split_args(in);
  ASSERT_EQ(plan.refusal, "");
  EXPECT_EQ(plan.args, (Args{"--model", "/m/a.gguf", "--port", "8080", "--load-mode", "none", "--parallel", "1",
                             "--device", "CUDA0,CUDA1", "--split-mode", "layer", "--tensor-split", "3,1",
                             "--n-gpu-layers", "999", "--fit", "off"}));
  EXPECT_EQ(plan.pinned_gpu_layers, 999u);
}

TEST(MultiGpuSplit, UnconfirmedOrAmbiguousSplitsAreRefused) {
  const std::string unconfirmed = "Répartition CUDA par couches non confirmée. Aucun autre mode n'est lancé.";
  const std::string ambiguous = "Les deux GPU CUDA ne sont pas identifiés sans ambiguïté par ce binaire.";
  const struct {
    const char* what;
    void (*change)(MultiGpuInput&);
    std::string refusal;
  } cases[] = {
      {"65 layers", [](MultiGpuInput& in) { in.gpu_layers = 65; }, unconfirmed},
      {"no layers", [](MultiGpuInput& in) { in.gpu_layers = 0; }, unconfirmed},
      {"a zero part", [](MultiGpuInput& in) { in.tensor_split = {3, 0}; }, unconfirmed},
      {"three parts", [](MultiGpuInput& in) { in.tensor_split = {1, 1, 1}; }, unconfirmed},
      {"one card twice", [](MultiGpuInput& in) { in.base.rows[1] = in.base.rows[0]; }, unconfirmed},
      {"an unusable card", [](MultiGpuInput& in) { in.base.rows[1].usable = false; }, unconfirmed},
      {"a vulkan card under CUDA", [](MultiGpuInput& in) { in.base.rows[1].backend = "vulkan"; }, unconfirmed},
      {"no --parallel", [](MultiGpuInput& in) { in.base.caps.supports_parallel = false; }, unconfirmed},
      {"no load mode", [](MultiGpuInput& in) { in.base.caps.supports_no_mmap = false; }, unconfirmed},
      {"no device selection", [](MultiGpuInput& in) { in.base.caps.device_selection = false; }, unconfirmed},
      {"both rows on one listed device",
       [](MultiGpuInput& in) { in.base.devices = {{"CUDA0", "RTX 4090"}, {"CUDA1", "RTX 3060 Ti"}};
                               in.base.rows[0].name = "RTX 4090"; },
       ambiguous},
      {"a card not listed", [](MultiGpuInput& in) { in.base.devices.pop_back(); }, ambiguous},
      {"listed under another prefix",
       [](MultiGpuInput& in) { in.base.devices[1].id = "Vulkan1"; }, ambiguous},
      {"two listed devices of one name",
       [](MultiGpuInput& in) { in.base.devices.push_back({"CUDA2", "RTX 4090"}); }, ambiguous},
      {"an unresolved executable", [](MultiGpuInput& in) { in.base.proof.path = " "; },
       "Binaire de lancement non résolu."},
  };
  for (const auto& c : cases) {
    auto in = split_input();
    c.change(in);
    EXPECT_EQ(multi_gpu_split_args(in).refusal, c.refusal) << c.what;
  }
}

TEST(MultiGpuSplit, VulkanAcceptsCudaRowsAndWantsVulkanIds) {
  auto in = split_input();
  in.label = "Vulkan";
  in.base.rows[0].backend = "vulkan";
  in.base.devices = {{"Vulkan0", "RTX 3060"}, {"Vulkan1", "RTX 4090"}};
  const auto plan = multi_gpu_split_args(in);
  ASSERT_EQ(plan.refusal, "");
  EXPECT_EQ(plan.device, "Vulkan0,Vulkan1");
  in.base.rows[1].backend = "rocm";
  EXPECT_EQ(multi_gpu_split_args(in).refusal,
            "Répartition Vulkan par couches non confirmée. Aucun autre mode n'est lancé.");
}

TEST(ValidatedCudaSplit, EveryConditionCounts) {
  const std::vector<PlanGpuRow> rows{{"nvidia-0", "A", "nvidia", "cuda", 1, 0, true},
                                     {"nvidia-1", "B", "nvidia", "cuda", 1, 1, true},
                                     {"amd-0", "C", "amd", "vulkan", 1, 0, true},
                                     {"nvidia-2", "D", "nvidia", "cuda", 1, 2, false}};
  InstanceRecord base;
  base.runtime_id = "mvd-local-gguf";
  base.backend = "cuda";
  base.split_mode = "layer";
  base.gpu_ids = {"nvidia-0", "nvidia-1"};
  base.tensor_split = {1, 1};
  base.gpu_layers = 64;
  EXPECT_TRUE(is_validated_cuda_split(base, rows));
  const struct {
    const char* what;
    void (*change)(InstanceRecord&);
  } cases[] = {
      {"another runtime", [](InstanceRecord& r) { r.runtime_id = "ollama"; }},
      {"vulkan", [](InstanceRecord& r) { r.backend = "vulkan"; }},
      {"another split", [](InstanceRecord& r) { r.split_mode = "row"; }},
      {"one id twice", [](InstanceRecord& r) { r.gpu_ids = {"nvidia-0", "nvidia-0"}; }},
      {"a zero part", [](InstanceRecord& r) { r.tensor_split = {0, 1}; }},
      {"65 layers", [](InstanceRecord& r) { r.gpu_layers = 65; }},
      {"no layers", [](InstanceRecord& r) { r.gpu_layers = 0; }},
      {"a vulkan card", [](InstanceRecord& r) { r.gpu_ids = {"nvidia-0", "amd-0"}; }},
      {"an unusable card", [](InstanceRecord& r) { r.gpu_ids = {"nvidia-0", "nvidia-2"}; }},
      {"an unknown card", [](InstanceRecord& r) { r.gpu_ids = {"nvidia-0", "nvidia-9"}; }},
  };
  for (const auto& c : cases) {
    auto r = base;
    c.change(r);
    EXPECT_FALSE(is_validated_cuda_split(r, rows)) << c.what;
  }
}

TEST(PlanRowsForIds, RowsFollowTheIdsOrder) {
  const std::vector<PlanGpuRow> rows{{"a", "first a", "nvidia", "cuda", 1, 0, true},
                                     {"b", "B", "nvidia", "cuda", 1, 1, true},
                                     {"a", "second a", "nvidia", "cuda", 1, 2, true}};
  const auto out = plan_rows_for_ids({"b", "x", "a"}, rows);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].id, "b");
  EXPECT_EQ(out[1].name, "first a");
}

}  // namespace
}  // namespace mvd::planning
