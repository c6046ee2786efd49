// Benchmark variants over fixture inventories: the standard and advanced
// plans, the tuning key, the launch arguments with their refusal words, and
// the launch environment.
#include <gtest/gtest.h>

#include "models/benchmarks/bench_variants.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

// The defaults describe a compatible CUDA card with device index 0. Tests that depend on the index
// or on another backend pass all the arguments up to it.
GpuDevice gpu(std::string id, std::string name, std::uint64_t vram, std::string backend = "cuda",
              bool compatible = true, std::string vendor = "nvidia", std::uint32_t index = 0) {
  GpuDevice d;
  d.id = std::move(id);
  d.vendor = std::move(vendor);
  d.name = std::move(name);
  d.vram_bytes = vram;
  d.compatible = compatible;
  d.backend = std::move(backend);
  d.device_index = index;
  return d;
}

// One line per variant: kind backend ids ctx ngl split.
std::vector<std::string> rows(const std::vector<BenchVariant>& plan) {
  std::vector<std::string> out;
  for (const auto& v : plan) {
    std::string ids;
    for (const auto& id : v.gpu_ids) ids += (ids.empty() ? "" : "+") + id;
    std::string split;
    for (const auto s : v.tensor_split) split += (split.empty() ? "" : ":") + std::to_string(s);
    // Label, threads, batch and cache settings are not part of the row, so two plans that differ
    // only there compare equal. An empty split adds no trailing space, which the expected strings
    // rely on.
    out.push_back(v.kind + " " + v.backend + " " + ids + " " + std::to_string(v.context) + " " +
                  std::to_string(v.gpu_layers) + " " + v.split_mode + (split.empty() ? "" : " " + split));
  }
  return out;
}

using Rows = std::vector<std::string>;

TEST(BenchVariants, Plans) {
  // This card is compatible and its row lists it for Vulkan, yet both plans stay empty for it. In
  // a mixed inventory it is passed over even when it comes first.
  const auto intel = gpu("intel-0", "Intel(R) Arc A770", 16 * GiB, "vulkan", true, "Intel");
  const auto rtx8 = gpu("nvidia-0", "NVIDIA GeForce RTX 4060", 8 * GiB);
  const auto rtx12a = gpu("nvidia-0", "NVIDIA GeForce RTX 3060", 12 * GiB, "cuda", true, "nvidia", 0);
  const auto rtx12b = gpu("nvidia-1", "NVIDIA GeForce RTX 3060", 12 * GiB, "cuda", true, "nvidia", 1);
  const auto rtx10a = gpu("nvidia-0", "NVIDIA GeForce RTX 3080", 10 * GiB, "cuda", true, "nvidia", 0);
  const auto rtx10b = gpu("nvidia-1", "NVIDIA GeForce RTX 3080", 10 * GiB, "cuda", true, "nvidia", 1);
  // The compatible flag is false here, but the card is planned as soon as its name appears in the
  // Vulkan list. Without that entry the standard plan is empty, and the advanced plan still offers
  // the card as a placement.
  const auto amd = gpu("amd-0", "AMD Radeon RX 7800 XT", 16 * GiB, "vulkan", false, "amd");
  const VulkanDevices vk_amd{{0, "AMD Radeon RX 7800 XT"}};
  // This placement is filled completely before the copies below are taken, so each copy differs
  // from it only in the fields changed after the copy.
  SavedPlacement multi;
  multi.mode = "multi";
  multi.manual = true;
  multi.gpu_ids = {"nvidia-0", "nvidia-1"};
  multi.split_mode = "layer";
  multi.tensor_split = {5, 3};
  multi.gpu_layers = 99;
  multi.context_tokens = 32768;
  SavedPlacement single = multi;
  // Only a saved placement in "multi" mode adds a second baseline. With "single" the saved values
  // are ignored, and the splits take the 24 layers worked out from the model size.
  single.mode = "single";
  SavedPlacement small = multi;
  // Both values lie below what a benchmark uses. The context is raised from 4096 to 8192, while 0
  // layers stay 0 in the saved baseline but become 1 in the new splits.
  small.context_tokens = 4096;
  small.gpu_layers = 0;
  SavedPlacement gone = multi;
  // There is no nvidia-7 in the inventory, so the saved baseline is dropped. Its layer count still
  // reaches the splits, lowered from 99 to 64.
  gone.gpu_ids = {"nvidia-0", "nvidia-7"};

  // The two row lists are compared in order and in full, so a plan that yields the right variants
  // in another order fails too.
  struct Case {
    const char* what;
    std::vector<GpuDevice> inventory;
    VulkanDevices vulkan;
    std::uint64_t size;
    std::optional<SavedPlacement> saved;
    Rows standard;
    Rows advanced;
  };
  // Full offload (64 layers) needs 55 % of the model size plus 512 MiB of video memory, otherwise
  // 24 layers are used. A 12 GiB model needs 6.6 + 0.5 = 7.1 GiB, so it gets 64 layers on 8 GiB
  // and 24 on 6 GiB; a 20 GiB model needs 11.5 GiB, so a 10 GiB card gets 24. The threshold itself
  // is enough, and one byte less is not. The advanced plan runs baseline, placements, then splits,
  // and stops at five, so a third card pushes out the 3:2 split.
  const Case cases[] = {
      {"only Intel", {intel}, {{0, "Intel(R) Arc A770"}}, 3 * GiB, std::nullopt, {}, {}},
      {"3 GiB on 8 GiB",
       {rtx8},
       {},
       3 * GiB,
       std::nullopt,
       {"standard cuda nvidia-0 8192 64 none", "standard cuda nvidia-0 16384 64 none"},
       {"baseline cuda nvidia-0 8192 64 none"}},
      {"12 GiB on 8 GiB: above 12 x 0.55 GiB + 512 MiB",
       {rtx8},
       {},
       12 * GiB,
       std::nullopt,
       {"standard cuda nvidia-0 8192 64 none"},
       {"baseline cuda nvidia-0 8192 64 none"}},
      {"12 GiB on 6 GiB",
       {gpu("nvidia-0", "RTX 2060", 6 * GiB)},
       {},
       12 * GiB,
       std::nullopt,
       {"standard cuda nvidia-0 8192 24 none"},
       {"baseline cuda nvidia-0 8192 24 none"}},
      {"just below the threshold",
       {gpu("nvidia-0", "RTX", 4 * GiB * 55 / 100 + 512 * 1024 * 1024 - 1)},
       {},
       4 * GiB,
       std::nullopt,
       {"standard cuda nvidia-0 8192 24 none"},
       {"baseline cuda nvidia-0 8192 24 none"}},
      {"just at the threshold",
       {gpu("nvidia-0", "RTX", 4 * GiB * 55 / 100 + 512 * 1024 * 1024)},
       {},
       4 * GiB,
       std::nullopt,
       {"standard cuda nvidia-0 8192 64 none"},
       {"baseline cuda nvidia-0 8192 64 none"}},
      {"two equal GPUs: the later",
       {rtx12a, rtx12b},
       {},
       3 * GiB,
       std::nullopt,
       {"standard cuda nvidia-1 8192 64 none", "standard cuda nvidia-1 16384 64 none"},
       {"baseline cuda nvidia-1 8192 64 none", "placement cuda nvidia-0 8192 64 none"}},
      {"Intel first, then an incompatible one, then a usable one",
       {intel, gpu("nvidia-1", "GTX 750", 32 * GiB, "", false), rtx8},
       {},
       3 * GiB,
       std::nullopt,
       {"standard cuda nvidia-0 8192 64 none", "standard cuda nvidia-0 16384 64 none"},
       {"baseline cuda nvidia-0 8192 64 none", "placement cuda nvidia-1 8192 64 none"}},
      {"Vulkan GPU in the Vulkan list",
       {amd},
       vk_amd,
       3 * GiB,
       std::nullopt,
       {"standard vulkan amd-0 8192 64 none", "standard vulkan amd-0 16384 64 none"},
       {"baseline vulkan amd-0 8192 64 none"}},
      {"Vulkan GPU missing from the list",
       {amd},
       {},
       3 * GiB,
       std::nullopt,
       {},
       {"placement vulkan amd-0 8192 64 none"}},
      {"20 GiB on two CUDA GPUs",
       {gpu("nvidia-0", "RTX 4090", 24 * GiB, "cuda", true, "nvidia", 0),
        gpu("nvidia-1", "RTX 3090", 24 * GiB, "cuda", true, "nvidia", 1)},
       {},
       20 * GiB,
       std::nullopt,
       {"standard cuda nvidia-1 8192 64 none"},
       {"baseline cuda nvidia-1 8192 64 none", "placement cuda nvidia-0 8192 64 none",
        "split vulkan nvidia-0+nvidia-1 8192 24 layer 1:1", "split vulkan nvidia-0+nvidia-1 8192 24 layer 11:9",
        "split vulkan nvidia-0+nvidia-1 8192 24 layer 3:2"}},
      {"20 GiB on two CUDA GPUs and an AMD one: cut to five",
       {gpu("nvidia-0", "RTX 4090", 24 * GiB, "cuda", true, "nvidia", 0),
        gpu("nvidia-1", "RTX 3090", 24 * GiB, "cuda", true, "nvidia", 1), amd},
       {},
       20 * GiB,
       std::nullopt,
       {"standard cuda nvidia-1 8192 64 none"},
       {"baseline cuda nvidia-1 8192 64 none", "placement cuda nvidia-0 8192 64 none",
        "placement vulkan amd-0 8192 64 none", "split vulkan nvidia-0+nvidia-1 8192 24 layer 1:1",
        "split vulkan nvidia-0+nvidia-1 8192 24 layer 11:9"}},
      {"saved multi placement",
       {rtx10a, rtx10b},
       {},
       20 * GiB,
       multi,
       {"standard cuda nvidia-1 8192 24 none"},
       {"baseline cuda nvidia-1 8192 24 none", "baseline vulkan nvidia-0+nvidia-1 32768 99 layer 5:3",
        "split vulkan nvidia-0+nvidia-1 8192 64 layer 1:1", "split vulkan nvidia-0+nvidia-1 8192 64 layer 11:9",
        "split vulkan nvidia-0+nvidia-1 8192 64 layer 3:2"}},
      {"saved multi placement of a small context and no layers",
       {rtx10a, rtx10b},
       {},
       20 * GiB,
       small,
       {"standard cuda nvidia-1 8192 24 none"},
       {"baseline cuda nvidia-1 8192 24 none", "baseline vulkan nvidia-0+nvidia-1 8192 0 layer 5:3",
        "split vulkan nvidia-0+nvidia-1 8192 1 layer 1:1", "split vulkan nvidia-0+nvidia-1 8192 1 layer 11:9",
        "split vulkan nvidia-0+nvidia-1 8192 1 layer 3:2"}},
      {"saved single placement",
       {rtx10a, rtx10b},
       {},
       20 * GiB,
       single,
       {"standard cuda nvidia-1 8192 24 none"},
       {"baseline cuda nvidia-1 8192 24 none", "split vulkan nvidia-0+nvidia-1 8192 24 layer 1:1",
        "split vulkan nvidia-0+nvidia-1 8192 24 layer 11:9", "split vulkan nvidia-0+nvidia-1 8192 24 layer 3:2"}},
      {"saved placement naming a missing GPU",
       {rtx10a, rtx10b},
       {},
       20 * GiB,
       gone,
       {"standard cuda nvidia-1 8192 24 none"},
       {"baseline cuda nvidia-1 8192 24 none", "split vulkan nvidia-0+nvidia-1 8192 64 layer 1:1",
        "split vulkan nvidia-0+nvidia-1 8192 64 layer 11:9", "split vulkan nvidia-0+nvidia-1 8192 64 layer 3:2"}},
  };
  // Both plans are built from the same inventory, Vulkan list and size. Only the advanced one sees
  // the saved placement, so a saved value can never show up in the standard rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rows(standard_bench_plan(c.inventory, c.vulkan, c.size)), c.standard);
    EXPECT_EQ(rows(advanced_bench_plan(c.inventory, c.vulkan, c.size, c.saved)), c.advanced);
  }
  // Labels drop the maker and series words in front of the model name. The last advanced entry
  // spans both cards, and its label joins the two short names with " + ".
  const auto plan = standard_bench_plan({rtx12a, rtx12b}, {}, GiB);
  EXPECT_EQ(plan.at(0).label, "RTX 3060");
  EXPECT_EQ(advanced_bench_plan({rtx8, rtx12b}, {}, 20 * GiB, multi).back().label, "RTX 4060 + RTX 3060");
}

TEST(BenchVariants, ThresholdSaturates) {
  // Multiplying the largest size by 55 would wrap around in 64 bits and give a meaningless
  // threshold. The product stops at the maximum instead, so the result is kMax / 100 plus 512 MiB,
  // and a card with kMax bytes still gets all 64 layers.
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(bench_full_offload_threshold(0), 536870912u);
  // 55 % of 100 bytes is 55, added to the fixed 512 MiB (536870912 bytes), which is also the whole
  // result for a model of size 0.
  EXPECT_EQ(bench_full_offload_threshold(100), 55u + 536870912u);
  EXPECT_EQ(bench_full_offload_threshold(kMax), kMax / 100 + 536870912u);
  EXPECT_EQ(bench_gpu_layers(gpu("g", "x", kMax), kMax), 64u);
}

// The common starting point of the tests below: one CUDA card, 64 layers, no split, and every
// other setting as new_bench_variant leaves it. Tests change single fields of it, so a changed
// default there shows up in many expected values at once.
BenchVariant fresh(std::uint32_t context = 8192) {
  return new_bench_variant("cuda", {gpu("nvidia-0", "NVIDIA GeForce RTX 4060", 8 * GiB)}, context, 64, "none", {},
                           "standard");
}

TEST(BenchVariants, TuningKeyAndVariants) {
  const auto v = fresh();
  // Unset settings keep their place in the key: the empty split gives "||", flash gives a bare
  // "fa" and the cache types a bare "kv/". Batch 0 and threads -1 are written out as b0 and t-1.
  EXPECT_EQ(bench_tuning_key(v), "cuda|nvidia-0|none||ngl64|fa|kv/|b0|t-1|fitoff|ctx8192");
  const auto t = tuning_variants(v);
  // This must stop the test on a wrong count, because the lines below index t directly.
  ASSERT_EQ(t.size(), 3u);
  // Each tuning variant changes one setting of the starting point and leaves the others alone:
  // flash attention on, both cache types q8_0, or batch 1024.
  EXPECT_EQ(bench_tuning_key(t[0]), "cuda|nvidia-0|none||ngl64|faon|kv/|b0|t-1|fitoff|ctx8192");
  EXPECT_EQ(bench_tuning_key(t[1]), "cuda|nvidia-0|none||ngl64|fa|kvq8_0/q8_0|b0|t-1|fitoff|ctx8192");
  EXPECT_EQ(bench_tuning_key(t[2]), "cuda|nvidia-0|none||ngl64|fa|kv/|b1024|t-1|fitoff|ctx8192");
  // The key shows the batch but not the ubatch, so the ubatch needs a check of its own.
  EXPECT_EQ(t[2].ubatch, 256u);
  for (const auto& x : t) EXPECT_EQ(x.kind, "tuning");
  auto two = v;
  two.gpu_ids = {"a", "b"};
  two.tensor_split = {11, 9};
  two.threads = 8;
  two.fit = "on";
  // Ubatch, label and kind are changed here although none of them may appear in the key. Two
  // variants that differ only in these share one key.
  two.ubatch = 77;
  two.label = "other";
  two.kind = "split";
  EXPECT_EQ(bench_tuning_key(two), "cuda|a+b|none|11,9|ngl64|fa|kv/|b0|t8|fiton|ctx8192");

  BenchRecord r;
  r.backend = "vulkan";
  r.gpu_ids = {"a", "b"};
  r.label = "A + B";
  r.context = 16384;
  r.split_mode = "layer";
  r.tensor_split = {3, 2};
  r.gpu_layers = 40;
  // The stored key says "faon", but the record has no field of its own for the flash setting. A
  // variant rebuilt from the fields therefore gets a key with a bare "fa", and the two keys
  // differ.
  r.tuning_key = "vulkan|a+b|layer|3,2|ngl40|faon|kv/|b0|t-1|fitoff|ctx16384";
  const auto w = variant_from_record(r);
  EXPECT_EQ(w.kind, "winner");
  EXPECT_EQ(w.label, "A + B");
  EXPECT_EQ(bench_tuning_key(w), "vulkan|a+b|layer|3,2|ngl40|fa|kv/|b0|t-1|fitoff|ctx16384")
      << "the flash setting lives only in the stored key";
}

TEST(BenchVariants, LaunchArguments) {
  // Each call starts from a new variant and returns it by value, so no change leaks from one row
  // into the next.
  const auto with = [](auto change) {
    auto v = fresh();
    change(v);
    return v;
  };
  // Call this first inside a change: it sets ids, split and split mode together, and what the row
  // assigns afterwards overrides it. The backend stays as fresh() set it.
  const auto two = [](BenchVariant& v) {
    v.gpu_ids = {"nvidia-0", "nvidia-1"};
    v.tensor_split = {1, 1};
    v.split_mode = "layer";
  };
  using Args = std::vector<std::string>;
  const Args base{"--ctx-size", "8192", "--n-gpu-layers", "64", "--split-mode", "none", "--fit", "off"};
  // The args default to empty, so rows that expect a refusal can leave them out.
  struct Case {
    const char* what;
    BenchVariant v;
    std::string refusal;
    Args args = {};
  };
  // The first failing check names the refusal: backend comes before bounds, and split before
  // flash. A split needs one positive share per GPU and a mode other than "none". A batch needs a
  // ubatch no larger than itself, but with batch 0 the ubatch is ignored and no batch arguments
  // are written. On a single GPU the mode "row" is written as "none", and only the exact word "on"
  // turns fit on. An argument that is exactly 4070 or 1080 is refused as unsafe, while 40704,
  // 10800 and "10800,1" pass.
  const Case cases[] = {
      {"fresh", fresh(), "", base},
      {"backend", with([](auto& v) { v.backend = "cpu"; }), "backend"},
      {"context 511", fresh(511), "bounds"},
      {"layers 0", with([](auto& v) { v.gpu_layers = 0; }), "bounds"},
      {"layers 65", with([](auto& v) { v.gpu_layers = 65; }), "bounds"},
      {"backend before bounds", with([](auto& v) { v.backend = ""; v.context = 0; }), "backend"},
      {"split 1:0", with([&](auto& v) { two(v); v.tensor_split = {1, 0}; }), "split"},
      {"split of one value", with([&](auto& v) { two(v); v.tensor_split = {1}; }), "split"},
      {"split mode none on two", with([&](auto& v) { two(v); v.split_mode = "none"; }), "split"},
      {"flash", with([](auto& v) { v.flash_attn = "yes"; }), "flash"},
      {"cache k", with([](auto& v) { v.cache_type_k = "q4_0"; }), "cache"},
      {"cache v", with([](auto& v) { v.cache_type_k = "f16"; v.cache_type_v = "Q8_0"; }), "cache"},
      {"batch", with([](auto& v) { v.batch = 256; v.ubatch = 512; }), "batch"},
      {"batch without ubatch", with([](auto& v) { v.batch = 256; }), "batch"},
      {"split before flash", with([&](auto& v) { two(v); v.tensor_split = {0, 1}; v.flash_attn = "x"; }), "split"},
      {"zero batch ignores ubatch", with([](auto& v) { v.ubatch = 512; }), "", base},
      {"row on one GPU", with([](auto& v) { v.split_mode = "row"; }), "", base},
      {"fit on", with([](auto& v) { v.fit = "on"; }), "",
       Args{"--ctx-size", "8192", "--n-gpu-layers", "64", "--split-mode", "none", "--fit", "on"}},
      {"fit ON is off", with([](auto& v) { v.fit = "ON"; }), "", base},
      {"context 40704", fresh(40704), "",
       Args{"--ctx-size", "40704", "--n-gpu-layers", "64", "--split-mode", "none", "--fit", "off"}},
      {"context 10800", fresh(10800), "",
       Args{"--ctx-size", "10800", "--n-gpu-layers", "64", "--split-mode", "none", "--fit", "off"}},
      {"context 4070", fresh(4070), "unsafe"},
      {"batch 1080", with([](auto& v) { v.batch = 1080; v.ubatch = 1080; }), "unsafe"},
      {"tensor split 10800",
       with([&](auto& v) { two(v); v.tensor_split = {10800, 1}; }), "",
       Args{"--ctx-size", "8192", "--n-gpu-layers", "64", "--split-mode", "layer", "--fit", "off", "--tensor-split",
            "10800,1", "--device", "Vulkan0,Vulkan1", "--main-gpu", "0"}},
      {"everything",
       with([&](auto& v) {
         two(v);
         v.split_mode = "row";
         // The two shares become one argument, "3,2", and the device list names the GPUs by
         // position, Vulkan0 and Vulkan1, not by their ids.
         v.tensor_split = {3, 2};
         v.flash_attn = "off";
         v.cache_type_k = "q8_0";
         v.cache_type_v = "f16";
         v.batch = 1024;
         v.ubatch = 256;
         v.threads = 6;
       }),
       "",
       Args{"--ctx-size", "8192", "--n-gpu-layers", "64", "--split-mode", "row", "--fit", "off", "--tensor-split",
            "3,2", "--device", "Vulkan0,Vulkan1", "--main-gpu", "0", "--flash-attn", "off", "--cache-type-k",
            "q8_0", "--cache-type-v", "f16", "--batch-size", "1024", "--ubatch-size", "256", "--threads", "6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = bench_launch_args(c.v);
    EXPECT_EQ(got.refusal, c.refusal);
    // A refusal must come with no arguments at all, so a caller that overlooks the refusal has no
    // half-built command line to launch. The googletest macros guard against a dangling else, so
    // the else below belongs to this if.
    if (c.refusal.empty()) EXPECT_EQ(got.args, c.args);
    else EXPECT_TRUE(got.args.empty());
  }

  struct Unsafe {
    Args args;
    bool unsafe;
  };
  // Flags match as a whole or up to an "=", so "--mmap=1" is marked while "--mmapx" and
  // "--no-mmap" are not. Numbers match only as a whole argument, so "1080,1" passes. An empty list
  // is not unsafe.
  const Unsafe marks[] = {
      {{"--mmap"}, true},       {{"--load-mode"}, true},      {{"--mmap=1"}, true},   {{"--load-mode=x"}, true},
      {{"x", "1080"}, true},    {{"--no-mmap"}, false},       {{"40704"}, false},     {{"1080,1"}, false},
      {{"--mmapx"}, false},     {{}, false},
  };
  // These rows have no name, so the printed arguments tell which one failed.
  for (const auto& m : marks) EXPECT_EQ(launch_args_unsafe(m.args), m.unsafe) << ::testing::PrintToString(m.args);
}

TEST(BenchVariants, LaunchEnvironment) {
  // The device indexes 3 and 1 differ from the list positions and, for nvidia-0, from its Vulkan
  // number 2. A mix-up of the three numberings would change the expected values.
  const std::vector<GpuDevice> inventory{gpu("nvidia-0", "NVIDIA GeForce RTX 4060", 8 * GiB, "cuda", true, "nvidia", 3),
                                         gpu("nvidia-1", "NVIDIA GeForce RTX 3060", 12 * GiB, "cuda", true, "nvidia", 1),
                                         gpu("amd-0", "AMD Radeon RX 7800 XT", 16 * GiB, "vulkan", true, "amd")};
  // Vulkan numbers are found by GPU name. The third name differs in case and has a hyphen where
  // the inventory has a space, and it must still match nvidia-0.
  const VulkanDevices vulkan{{0, "AMD Radeon RX 7800 XT"}, {1, "NVIDIA GeForce RTX 3060"},
                             {2, "nvidia geforce rtx-4060"}};
  const auto variant = [](std::string backend, std::vector<std::string> ids) {
    BenchVariant v;
    v.backend = std::move(backend);
    v.gpu_ids = std::move(ids);
    return v;
  };
  using Env = std::pair<std::string, std::string>;
  // For CUDA only the first id counts, and its device index is used: nvidia-0 gives 3, and
  // nvidia-1 is left out.
  EXPECT_EQ(bench_launch_env(variant("cuda", {"nvidia-0", "nvidia-1"}), inventory, vulkan),
            Env("CUDA_VISIBLE_DEVICES", "3"));
  // With no id, or with an id the inventory lacks, CUDA falls back to device 0.
  EXPECT_EQ(bench_launch_env(variant("cuda", {}), inventory, vulkan), Env("CUDA_VISIBLE_DEVICES", "0"));
  EXPECT_EQ(bench_launch_env(variant("cuda", {"nvidia-9"}), inventory, vulkan), Env("CUDA_VISIBLE_DEVICES", "0"));
  // For Vulkan every id is looked up and the order of the variant is kept: nvidia-0 gives 2, the
  // unknown "ghost" is dropped, amd-0 gives 0 and nvidia-1 gives 1.
  EXPECT_EQ(bench_launch_env(variant("vulkan", {"nvidia-0", "ghost", "amd-0", "nvidia-1"}), inventory, vulkan),
            Env("GGML_VK_VISIBLE_DEVICES", "2,0,1"));
  // If no name matches, the variable is still returned, with an empty value and not with a
  // fallback to 0.
  EXPECT_EQ(bench_launch_env(variant("vulkan", {"nvidia-0"}), inventory, {}), Env("GGML_VK_VISIBLE_DEVICES", ""));
}

}  // namespace
}  // namespace mvd
