// The GPU use table (launches, relaunches, clearing, the broken mark), the
// greedy assignment's golden rows and the GPU name comparison.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "hardware/gpu_use.hpp"
#include "hardware/gpu_state_reset.hpp"
#include "support/reset_around.hpp"

namespace mvd {
namespace {

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;
constexpr std::uint64_t kMiB = 1024ull * 1024;

// Keeps the table's own order and its duplicates, so the expected texts also check where an entry
// was added.
std::string table() {
  std::string out;
  for (const auto& e : gpu_use_entries()) out += e.gpu_id + "=" + e.model_key + ";";
  return out;
}

// The steps build on one another: an expected text is the state after that step and those before
// it, so they cannot be reordered or run alone.
TEST(GpuUseTable, LaunchesRelaunchesAndClears) {
  const test::ResetAround fresh{test::reset_gpu_state};
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string expected;
  };
  // A relaunch drops the model's entries on both GPUs before it adds the new one, which is why A
  // moves behind b in the third step. record_model_gpu drops nothing, so the last step leaves the
  // same pair twice.
  const Step steps[] = {
      {"a launch on two GPUs leaves two entries", [] { record_launch_gpus("/m/A.gguf", {"nvidia-0", "nvidia-1"}); },
       "nvidia-0=/m/A.gguf;nvidia-1=/m/A.gguf;"},
      {"another model beside it; an empty id is not recorded",
       [] { record_launch_gpus("/m/b.gguf", {"", "nvidia-0"}); },
       "nvidia-0=/m/A.gguf;nvidia-1=/m/A.gguf;nvidia-0=/m/b.gguf;"},
      {"relaunching on one GPU replaces the earlier entries", [] { record_launch_gpus("/m/A.gguf", {"nvidia-1"}); },
       "nvidia-0=/m/b.gguf;nvidia-1=/m/A.gguf;"},
      {"a key in another case is another file here", [] { clear_model_gpus("/m/a.gguf"); },
       "nvidia-0=/m/b.gguf;nvidia-1=/m/A.gguf;"},
      {"clearing by the key removes the model", [] { clear_model_gpus("/m/A.gguf"); }, "nvidia-0=/m/b.gguf;"},
      {"recording appends and removes nothing", [] { record_model_gpu("nvidia-0", "/m/b.gguf"); },
       "nvidia-0=/m/b.gguf;nvidia-0=/m/b.gguf;"},
  };
  for (const auto& s : steps) {
    s.act();
    EXPECT_EQ(table(), s.expected) << s.what;
  }
  // Repeated entries are returned twice, not merged. The id must match in full, so "nvidia-00"
  // does not find "nvidia-0".
  EXPECT_EQ(models_on_gpu("nvidia-0"), (std::vector<std::string>{"/m/b.gguf", "/m/b.gguf"}));
  EXPECT_TRUE(models_on_gpu("nvidia-00").empty());

  // A write that fails while it holds the lock: the table reads empty and
  // takes no more changes.
  fail_next_gpu_use_write_for_tests();
  // This is the write that fails. The launch after it shows that the table stays closed, until the
  // reset at the end of the test reopens it for the others.
  record_model_gpu("nvidia-1", "/m/c.gguf");
  EXPECT_EQ(table(), "");
  record_launch_gpus("/m/d.gguf", {"nvidia-0"});
  EXPECT_EQ(table(), "");
  EXPECT_TRUE(models_on_gpu("nvidia-0").empty());
}

// An empty backend comes out as "cuda" in the assignment rows. The index 4 differs from a default
// of 0, so a row that failed to copy it would show.
GpuDevice gpu(std::string id, std::uint64_t bytes, bool compatible = true, std::string backend = "") {
  GpuDevice d;
  d.id = std::move(id);
  d.name = "GPU " + d.id;
  d.vram_bytes = bytes;
  d.compatible = compatible;
  d.backend = std::move(backend);
  d.device_index = 4;
  return d;
}

std::string rows_text(const std::vector<GpuAssignmentRow>& rows) {
  std::string out;
  for (const auto& r : rows)
    out += r.model + ">" + r.gpu_id + "|" + r.gpu_name + "|" + r.backend + "|" + std::to_string(r.device_index) + ";";
  return out;
}

TEST(GpuAssignment, GoldenRows) {
  const test::ResetAround fresh{test::reset_gpu_state};
  struct Case {
    const char* what;
    ModelSizes models;
    std::vector<GpuDevice> gpus;
    std::string expected;
  };
  // Models go largest first, and equal sizes go by name. In the second row big takes the 24 GiB
  // GPU and leaves 4, mid takes the 8 GiB one and leaves 2, so small joins big. An unused GPU
  // comes before a fuller choice: b goes to the free 8 GiB GPU although amd-0 would have 14 GiB
  // left after a. The tight model leaves 392 MiB of 8192, less than the margin, but is placed
  // anyway.
  const Case cases[] = {
      {"equal VRAM: the later id", {{"a", kGiB}}, {gpu("nvidia-0", 8 * kGiB), gpu("nvidia-1", 8 * kGiB)},
       "a>nvidia-1|GPU nvidia-1|cuda|4;"},
      {"24 and 8 GiB with 20, 6 and 4 GiB: the last stacks where most is left",
       {{"small", 4 * kGiB}, {"big", 20 * kGiB}, {"mid", 6 * kGiB}},
       {gpu("nvidia-1", 8 * kGiB), gpu("nvidia-0", 24 * kGiB)},
       "big>nvidia-0|GPU nvidia-0|cuda|4;mid>nvidia-1|GPU nvidia-1|cuda|4;small>nvidia-0|GPU nvidia-0|cuda|4;"},
      {"7.8 GiB on 8 GiB does not fit with the margin, yet goes there", {{"tight", 7800 * kMiB}},
       {gpu("nvidia-0", 8 * kGiB)}, "tight>nvidia-0|GPU nvidia-0|cuda|4;"},
      {"incompatible and empty GPUs are never chosen", {{"x", 1}},
       {gpu("nvidia-0", 0), gpu("amd-1", 16 * kGiB, false)}, ""},
      {"the GPU's backend is kept; empty model texts are skipped; equal sizes by name",
       {{"", 5}, {"b", 2 * kGiB}, {"a", 2 * kGiB}}, {gpu("amd-0", 16 * kGiB, true, "amd"), gpu("nvidia-1", 8 * kGiB, true, "vulkan")},
       "a>amd-0|GPU amd-0|amd|4;b>nvidia-1|GPU nvidia-1|vulkan|4;"},
      {"no GPU", {{"a", 1}}, {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_text(assign_models_to_gpus(c.models, c.gpus)), c.expected) << c.what;

  // Stores the rows for later readers. The second call has no GPU and must replace the stored rows
  // with none, not keep the old ones.
  refresh_gpu_model_assignment({{"x", 1}, {"", 5}}, {gpu("nvidia-0", 8 * kGiB)});
  EXPECT_EQ(rows_text(stored_gpu_assignment()), "x>nvidia-0|GPU nvidia-0|cuda|4;");
  refresh_gpu_model_assignment({{"x", 1}}, {});
  EXPECT_EQ(rows_text(stored_gpu_assignment()), "");
}

// Names are compared whole once reduced, so an extra "D" or a missing "X" makes another GPU. ""
// and "---" match because neither has a letter or digit left.
TEST(GpuAssignment, NamesMatchOnLettersAndDigits) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"NVIDIA GeForce GTX-1060 6GB", "nvidia geforce gtx 1060 6gb", true},
      {"Radeon RX 7900 XTX", "Radeon RX 7900 XT", false},
      {"", "---", true},
      {"RTX 4090", "RTX 4090 D", false},
  };
  for (const auto& [a, b, want] : cases) EXPECT_EQ(gpu_names_match(a, b), want) << a << " / " << b;
}

}  // namespace
}  // namespace mvd
