// Several models on the machine's GPUs: the placement, each device's share,
// the group's verdict and the rows of a profile; last, the rows over the
// real GPU inventory read through the stand-in NVIDIA library.
#include "models/catalog/group_fit.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "models/catalog/catalog_view_inputs.hpp"
#include "models/catalog/ranking_fixture.hpp"
#include "platform/nvml.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "support/fake_sysfs.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using test::kGiB;
using test::kMiB;
using test::ranking_machine;
using test::usable_gpu;

// Charged once for each model on top of its files, so two models on one device pay it twice.
constexpr std::uint64_t kOverhead = 768 * kMiB;

// A model whose need (bytes + companion + overhead) is `need`.
PlannedModel needing(std::string name, std::uint64_t need, float billions = 7, std::uint64_t companion = 0) {
  // The subtraction is unsigned: a need smaller than the overhead plus the companion would wrap to
  // a huge file size. A need of 2 GiB gives a file of 1280 MiB.
  return {name, name + ".gguf", need - kOverhead - companion, companion, billions, 32768};
}

GpuPlacement on(std::string id, std::string name, std::vector<PlannedModel> models, std::uint64_t vram) {
  return {std::move(id), std::move(name), std::move(models), vram};
}

// With several usable GPUs, models are taken by falling need, and each goes to the GPU with the
// most memory left. On n2 the first 10 GiB model leaves 14 GiB on the larger card, still more than
// the other card's 12, so the second one follows it. After a 14 GiB model only 10 are left, so the
// small one moves to the other card. The placements come out by falling VRAM, then by id, and
// cards that received nothing are left out.
TEST(GroupFit, Placement) {
  const MachineFacts n2 = test::machine_n2();
  const PlannedModel m1 = needing("m1", 10 * kGiB, 14);
  const PlannedModel m2 = needing("m2", 10 * kGiB, 14);
  const PlannedModel small = needing("small", 2 * kGiB);
  const PlannedModel medium = needing("medium", 5 * kGiB);
  const PlannedModel big = needing("big", 14 * kGiB);
  const PlannedModel four_a = needing("four_a", 4 * kGiB);
  const PlannedModel four_b = needing("four_b", 4 * kGiB);

  // The unusable card is the larger one, so picking by size alone would choose it. The three
  // models need 21 GiB together and are still all placed on the 16 GiB card: placement does not
  // check capacity, the estimate does.
  const MachineFacts one_usable = ranking_machine(
      "nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB, {{"x", "big but unusable", "nvidia", 48 * kGiB, false},
                                                  usable_gpu("u", 16 * kGiB)});
  // Listed as b before a, so the expected order can only come from sorting by id. The first of two
  // equal models then goes to b, the later card in that order, and leaves a with the most free
  // memory for the second.
  const MachineFacts twins =
      ranking_machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB, {usable_gpu("b", 16 * kGiB), usable_gpu("a", 16 * kGiB)});
  // No card is listed, only a vendor and a total of 8 GiB, so the placement gets the made-up id
  // "gpu-0" and an empty name.
  const MachineFacts vendor_only = ranking_machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB, {}, 8 * kGiB);
  // Index 1 is card u, the only usable one, so the vendor label remains while no listed card can
  // be used.
  MachineFacts none_usable = one_usable;
  none_usable.gpus[1].usable = false;
  // Without the zero-sized card only one GPU takes part, so the models keep their given order
  // instead of being sorted by need.
  const MachineFacts empty_card =
      ranking_machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB, {usable_gpu("z", 0), usable_gpu("g", 8 * kGiB)});

  const struct {
    const char* name;
    MachineFacts machine;
    std::vector<PlannedModel> models;
    std::vector<GpuPlacement> placements;
  } cases[] = {
      {"one model goes to the largest GPU", n2, {small}, {on("g24", "card g24", {small}, 24 * kGiB)}},
      {"one usable GPU holds every model in the given order",
       one_usable,
       {small, big, medium},
       {on("u", "card u", {small, big, medium}, 16 * kGiB)}},
      {"equal VRAM: the smaller id first", twins, {small}, {on("a", "card a", {small}, 16 * kGiB)}},
      {"equal free memory: the later GPU",
       twins,
       {four_a, four_b},
       {on("a", "card a", {four_b}, 16 * kGiB), on("b", "card b", {four_a}, 16 * kGiB)}},
      {"two 10 GiB models stay on the 24 GiB GPU", n2, {m1, m2}, {on("g24", "card g24", {m1, m2}, 24 * kGiB)}},
      {"largest need first, then the most free memory",
       n2,
       {small, big},
       {on("g24", "card g24", {big}, 24 * kGiB), on("g12", "card g12", {small}, 12 * kGiB)}},
      {"no GPU: the processor in the given order",
       test::machine_cpu(),
       {small, big},
       {on("", "", {small, big}, 0)}},
      {"a vendor without a listed GPU", vendor_only, {small, big}, {on("gpu-0", "", {small, big}, 8 * kGiB)}},
      {"listed GPUs that are not usable give the processor", none_usable, {small}, {on("", "", {small}, 0)}},
      {"a usable GPU without VRAM takes no part", empty_card, {small, big}, {on("g", "card g", {small, big}, 8 * kGiB)}},
      {"no models", n2, {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(place_models_on_gpus(c.models, c.machine), c.placements) << c.name;
}

// An expected estimate holds the verdict, then the bytes in RAM, then the bytes in VRAM. A model
// counts in VRAM with its file, companion and overhead, but its context is counted in RAM either
// way. The projector row needs 5.75 GiB of a 6 GiB budget and still goes to RAM, because part of
// the budget must stay free. In the row with two models, the 8 GiB one takes the VRAM first and
// the other falls back to RAM with both contexts.
TEST(GroupFit, DeviceGroup) {
  const MachineFacts cpu = test::machine_cpu();
  const MachineFacts nvidia = test::machine_n2();
  const PlannedModel seven{"seven", "seven.gguf", 7 * kGiB, 0, 7, 32768};
  const std::uint64_t kv7 = 320 * kMiB;  // 8192 tokens at 7 billions
  const PlannedModel with_projector{"vision", "vision.gguf", 4 * kGiB, 1 * kGiB, 7, 32768};
  const PlannedModel small = needing("small", 3 * kGiB);
  const PlannedModel big = needing("big", 8 * kGiB);
  // Without a GPU the line is the file's one: its active weights read at a
  // usable speed (2.5 GB), not its size.
  const PlannedModel four_dense{"dense", "dense.gguf", 4 * kGiB, 0, 7, 32768};
  const PlannedModel at_the_line{"line", "line.gguf", 2'500'000'000, 0, 7, 32768};
  // One byte is the whole difference between the two verdicts, which shows that the limit itself
  // still counts as fast enough.
  PlannedModel past_the_line = at_the_line;
  past_the_line.bytes += 1;
  // The last number is the active billions: 3 of 30 means about 859 MB read per token from an 8
  // GiB file, well under the 2.5 GB line.
  const PlannedModel experts{"experts", "experts.gguf", 8 * kGiB, 0, 30, 32768, 3};
  const std::uint64_t kv30 = 512 * kMiB;  // 8192 tokens above 8 billions
  const struct {
    const char* name;
    std::vector<PlannedModel> models;
    std::uint64_t budget;
    const MachineFacts* machine;
    FitEstimate fit;
  } cases[] = {
      {"the processor path whatever the budget",
       {seven},
       24 * kGiB,
       &cpu,
       {"very_slow", 7 * kGiB + kOverhead + kv7, 0}},
      {"a vendor without budget takes the processor path", {seven}, 0, &nvidia, {"very_slow", 7 * kGiB + kOverhead + kv7, 0}},
      {"a dense file past the processor's speed", {four_dense}, 0, &cpu, {"very_slow", 4 * kGiB + kOverhead + kv7, 0}},
      {"active weights at the line", {at_the_line}, 0, &cpu, {"recommended", 2'500'000'000 + kOverhead + kv7, 0}},
      {"one byte past the line", {past_the_line}, 0, &cpu, {"very_slow", 2'500'000'001 + kOverhead + kv7, 0}},
      {"a mixture of experts reads its active share",
       {experts},
       0,
       &cpu,
       {"recommended", 8 * kGiB + kOverhead + kv30, 0}},
      {"one slow file slows the group", {at_the_line, four_dense}, 0, &cpu,
       {"very_slow", 4 * kGiB + 2'500'000'000 + 2 * kOverhead + 2 * kv7, 0}},
      {"on the GPU the context stays in RAM", {seven}, 24 * kGiB, &nvidia, {"recommended", kv7, 7 * kGiB + kOverhead}},
      {"the projector counts in the need",
       {with_projector},
       6 * kGiB,
       &nvidia,
       {"recommended", 5 * kGiB + kOverhead + kv7, 0}},
      {"largest need first into VRAM", {small, big}, 10 * kGiB, &nvidia, {"recommended", 3 * kGiB + 2 * kv7, 8 * kGiB}},
      {"nothing", {}, 24 * kGiB, &nvidia, {"recommended", 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(estimate_device_group(c.models, 8192, c.budget, *c.machine), c.fit) << c.name;
  // Without its projector the same file goes to VRAM.
  PlannedModel bare = with_projector;
  // The need drops from 5.75 to 4.75 GiB, which leaves enough of the 6 GiB budget free.
  bare.companion_bytes = 0;
  EXPECT_EQ(estimate_device_group({bare}, 8192, 6 * kGiB, nvidia).vram_bytes, 4 * kGiB + kOverhead);
}

// Two GPUs of 2 GiB that hold nothing: each device counts its model in RAM.
MachineFacts two_small_gpus() {
  // The RAM sizes are chosen so that a 3 GiB model fits in free memory, a 6 GiB one only in total
  // memory, and both together only with the page file.
  return ranking_machine("nvidia", 8 * kGiB, 4 * kGiB, 8 * kGiB, {usable_gpu("b", 2 * kGiB), usable_gpu("a", 2 * kGiB)});
}

// The group is judged on the summed RAM of its devices, not on the worst device verdict. The
// "limited" and "recommended" devices together need 9 GiB and 128 MiB, more than the 8 GiB of RAM,
// so the group becomes "pagefile".
TEST(GroupFit, GroupVerdict) {
  const MachineFacts n2 = test::machine_n2();
  const MachineFacts one_24 =
      ranking_machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB, {usable_gpu("g24", 24 * kGiB)});
  // 9932111872 bytes plus the 768 MiB overhead is exactly 10 GiB. Two of them give the 20 GiB of
  // VRAM expected below, and their contexts of 512 MiB each give the 1 GiB of RAM.
  const PlannedModel ten_a{"a", "a.gguf", 9932111872, 0, 14, 8192};
  const PlannedModel ten_b{"b", "b.gguf", 9932111872, 0, 14, 8192};
  const PlannedModel limited = needing("limited", 6 * kGiB, 1);
  const PlannedModel fitting = needing("fitting", 3 * kGiB, 1);
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Adding the overhead to this size would wrap around and look tiny. The expected RAM is
  // therefore the maximum value itself.
  const PlannedModel huge{"huge", "huge.gguf", max - 100, 0, 7, 8192};
  const struct {
    const char* name;
    std::vector<PlannedModel> models;
    MachineFacts machine;
    FitEstimate fit;
  } cases[] = {
      {"two 10 GiB models on one GPU", {ten_a, ten_b}, n2, {"recommended", 1073741824, 21474836480}},
      {"the second 20 GiB model counted in RAM",
       {needing("x", 20 * kGiB, 32), needing("y", 20 * kGiB, 32)},
       one_24,
       {"not_recommended", 22548578304, 21474836480}},
      {"limited and recommended devices that fit only with the page file",
       {limited, fitting},
       two_small_gpus(),
       {"pagefile", 6 * kGiB + 64 * kMiB + 3 * kGiB + 64 * kMiB, 0}},
      {"nothing", {}, n2, {"recommended", 0, 0}},
      {"sums saturate", {huge, ten_a}, test::machine_cpu(), {"not_recommended", max, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_group_fit(c.models, 8192, c.machine), c.fit) << c.name;
}

// A row is judged on its own device's share, so "fitting" stays "recommended" here although the
// group estimate for the same two models is "pagefile". Both cards tie at first, so the larger
// model goes to b and the rows start with the smaller one on a.
TEST(GroupFit, RowsCarryTheirDeviceVerdict) {
  const MachineFacts machine = two_small_gpus();
  const PlannedModel limited = needing("limited", 6 * kGiB, 1);
  const PlannedModel fitting = needing("fitting", 3 * kGiB, 1);
  const auto placements = place_models_on_gpus({limited, fitting}, machine);
  const std::vector<PlacementRow> expected = {{"fitting", "fitting.gguf", "a", "card a", "recommended"},
                                              {"limited", "limited.gguf", "b", "card b", "limited"}};
  EXPECT_EQ(placement_rows(placements, 8192, machine), expected);

  // Two models on one device: both carry the device's verdict, which the
  // second one's share made "limited".
  const MachineFacts tight =
      ranking_machine("nvidia", 16 * kGiB, 8 * kGiB, 4 * kGiB, {usable_gpu("g24", 24 * kGiB)});
  // The first model takes 20 of the 24 GiB, so the second is counted in RAM. Its 10 GiB plus two
  // contexts of 64 MiB exceed the 8 GiB free but not the 16 GiB total.
  const PlannedModel x = needing("x", 20 * kGiB, 1);
  const PlannedModel y = needing("y", 10 * kGiB, 1);
  const std::vector<PlacementRow> shared = {{"x", "x.gguf", "g24", "card g24", "limited"},
                                            {"y", "y.gguf", "g24", "card g24", "limited"}};
  EXPECT_EQ(placement_rows(place_models_on_gpus({x, y}, tight), 8192, tight), shared);
  EXPECT_TRUE(placement_rows({}, 8192, tight).empty());
}

// The machine facts of the real inventory over the stand-in NVIDIA library:
// rows name the cards "nvidia-<index>" with NVML's names unchanged.
TEST(GroupFit, RowsOverTheRealInventory) {
  test::TempDir data;
  test::FakeSysfs machine;
  test::ScopedEnv env;
  // The values are in kB: 32 GiB of RAM, 16 GiB of it available, and 2 GiB of swap.
  machine.write_proc("meminfo", "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB\nSwapTotal: 2097152 kB\n");
  // The order of the devices gives their index, so the smaller card becomes nvidia-0. Quotes and
  // angle brackets in the names show that they reach the rows unescaped.
  data.write("nvml-script", "driver 580.97\ndevice NVIDIA RTX A2000 \"12GB\"\ntotal " + std::to_string(12 * kGiB) +
                                "\ncc 8 6\ndevice NVIDIA GeForce <RTX> 4090\ntotal " + std::to_string(24 * kGiB) +
                                "\ncc 8 9\n");
  env.set("FAKE_NVML_SCRIPT", (data / "nvml-script").string());
  test::gpu_runtime_package(data / "runtime-cuda", true, false);
  env.set("MVD_MANAGED_RUNTIME_DIR", (data / "runtime-cuda").string());
  env.set("MVD_MODEL_STORE", (data / "store").string());
  // The library path and the package lookup are set outside this test's own objects, so both must
  // be in place before the facts are gathered and put back afterwards, or later tests would see
  // them.
  platform::set_nvml_library_for_tests(FAKE_NVML_PATH);
  install_runtime_package_lookup(managed_runtime_package_facts);

  const MachineFacts facts = gather_catalog_view_inputs().machine;
  platform::set_nvml_library_for_tests("");
  install_runtime_package_lookup({});

  // The 14 GiB model is placed first, on the 24 GiB card. That leaves 10 GiB there against 12 on
  // the other card, so the small model goes to nvidia-0.
  const PlannedModel big = needing("big", 14 * kGiB);
  const PlannedModel small = needing("small", 2 * kGiB);
  const auto rows = placement_rows(place_models_on_gpus({small, big}, facts), 8192, facts);
  const std::vector<PlacementRow> expected = {
      {"big", "big.gguf", "nvidia-1", "NVIDIA GeForce <RTX> 4090", "recommended"},
      {"small", "small.gguf", "nvidia-0", "NVIDIA RTX A2000 \"12GB\"", "recommended"}};
  EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace mvd
