// The presets' list work: model labels, measured hints, the seeding's
// expert row, CUDA device lists, removals, and the model-file key on Linux.
#include <gtest/gtest.h>

#include <filesystem>

#include "hardware/placement_store.hpp"
#include "profiles/preset_views.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The last extension is cut and nothing more, so a.b.gguf gives a.b. A leading dot starts a name
// rather than an extension, so .hidden and .. stay whole. With no file name after the last slash,
// or with a byte such as \xff that is not valid UTF-8, the path comes back unchanged.
TEST(PresetViews, ModelLabels) {
  const std::pair<std::string, std::string> rows[] = {
      {"/models/demo.Q4_K_M.gguf", "demo.Q4_K_M"},
      {"a.b.gguf", "a.b"},
      {"/m/.hidden", ".hidden"},
      {"/m/..", ".."},
      {"", ""},
      {"/models/", "/models/"},
      {"/m/mod\xff.gguf", "/m/mod\xff.gguf"},
      {"plain", "plain"},
  };
  for (const auto& [file, label] : rows) EXPECT_EQ(model_label(file), label) << file;
}

MeasureRow row(std::string path, std::uint32_t context, std::optional<double> tok_s, std::string answer = "ok",
               std::uint32_t gpu_layers = 32, std::uint32_t moe = 0, bool moe_all = false, bool certified = true) {
  // Braces fill MeasureRow by position, in another order than the parameters: the three placement
  // values come before the context. Reordering the struct's fields means reordering this line.
  return {std::move(path), gpu_layers, moe, moe_all, context, tok_s, certified, std::move(answer)};
}

TEST(PresetViews, MeasuredHintsComeFromTheMatchingCertifiedRows) {
  test::TempDir dir;
  test::write_file(dir / "m.gguf", "GGUF");
  const std::string model = (dir / "m.gguf").string();
  // The link points back at its own directory, so link/./m.gguf and m.gguf reach one file through
  // two spellings.
  fs::create_directory_symlink(dir.path(), dir / "link");
  AgentPreset preset{"p", "P", model, "mvd-local-gguf", "", "auto", {}, "", {}, 32, "auto", 0, false, ""};
  AgentPreset experts = preset;
  experts.cpu_moe_all = true;
  experts.gpu_layers = 99;
  struct Case {
    const char* what;
    // Points at the locals above, which must outlive the table.
    const AgentPreset* preset;
    MeasureRow row;
    std::string label;  // empty: no hint
  };
  // Whole multiples of 1024 print with K (32768 is 32K), others in full (6000). Speeds round to
  // one decimal with a comma: 25.46 gives 25,5. A blank answer keeps the hint but marks its
  // quality as not validated, and a no-break space counts as blank.
  const std::vector<Case> cases = {
      {"32K, validated", &preset, row(model, 32768, 25.46), "32K · testé · 25,5 tok/s"},
      {"511 tokens", &preset, row(model, 511, 30.0), ""},
      {"512 tokens", &preset, row(model, 512, 30.0), "512 · testé · 30,0 tok/s"},
      {"6000 tokens", &preset, row(model, 6000, 52.0), "6000 · testé · 52,0 tok/s"},
      {"4K", &preset, row(model, 4096, 60.04), "4K · testé · 60,0 tok/s"},
      {"no speed", &preset, row(model, 8192, std::nullopt), ""},
      {"speed 0", &preset, row(model, 8192, 0.0), ""},
      {"blank answer", &preset, row(model, 8192, 49.0, " \t\u00a0"),
       "8K · testé · 49,0 tok/s · qualité à fenêtre pleine non validée"},
      {"not certified", &preset, row(model, 8192, 49.0, "ok", 32, 0, false, false), ""},
      {"other GPU layers without experts in RAM", &preset, row(model, 8192, 49.0, "ok", 40), ""},
      {"all experts in RAM: layers not compared", &experts, row(model, 8192, 20.0, "ok", 12, 0, true),
       "8K · testé · 20,0 tok/s"},
      {"the same file through a link and ./", &preset, row((dir / "link" / "." / "m.gguf").string(), 8192, 40.0),
       "8K · testé · 40,0 tok/s"},
      {"another letter case is another file", &preset, row((dir / "M.gguf").string(), 8192, 40.0), ""},
  };
  for (const auto& c : cases) {
    const auto hints = measured_hints(*c.preset, {c.row});
    if (c.label.empty()) {
      EXPECT_TRUE(hints.empty()) << c.what;
      continue;
    }
    // Stops the test here, since hints[0] on an empty list would be undefined behaviour.
    ASSERT_EQ(hints.size(), 1u) << c.what;
    EXPECT_EQ(hints[0].label, c.label) << c.what;
    EXPECT_EQ(hints[0].tokens, c.row.context) << c.what;
    EXPECT_EQ(hints[0].quality_validated, c.label.find("non validée") == std::string::npos) << c.what;
  }
  // Rows keep their order.
  const auto two = measured_hints(preset, {row(model, 16384, 52.0), row(model, 8192, 60.0)});
  ASSERT_EQ(two.size(), 2u);
  // The slower, larger row was given first and stays first; sorting by speed or by rising context
  // would put 8192 here.
  EXPECT_EQ(two[0].tokens, 16384u);
}

TEST(PresetViews, TheSeedingsExpertRowAndListHelpers) {
  const std::string m = "/nowhere/q.gguf";
  const std::vector<MeasureRow> rows = {row(m, 8192, 10.0, "a", 0, 4), row(m, 32768, 9.0, "b", 0, 4),
                                        row(m, 32768, 8.0, "c", 0, 0, true), row(m, 65536, 7.0, "d", 0, 0, false),
                                        row("/nowhere/other.gguf", 131072, 7.0, "e", 0, 8)};
  // Rows b and c tie at 32768 tokens and the later one wins, although b is faster. Row d has more
  // context but keeps no experts in RAM, and the 131072 row belongs to another file.
  const auto best = best_expert_offload_row({rows.begin() + 1, rows.end()}, rows[0], m);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->short_answer, "c") << "the last of the largest context; no-expert and other-model rows skipped";
  EXPECT_FALSE(best_expert_offload_row({}, row(m, 8192, 1.0, "x", 0, 0), m).has_value());

  EXPECT_EQ(cuda_device_list({"nvidia-0", "nvidia-1"}), (std::vector<std::string>{"CUDA0", "CUDA1"}));
  EXPECT_EQ(cuda_device_list({"nvidia-0", "amd-0"}), std::nullopt);
  // An empty list yields an empty list, not nullopt: an optional without a value never equals a
  // vector.
  EXPECT_EQ(cuda_device_list({}), std::vector<std::string>{});

  std::vector<AgentPreset> presets = {{"a", "A"}, {"b", "B"}, {"a", "A2"}};
  remove_preset(presets, "x");
  EXPECT_EQ(presets.size(), 3u);
  // Both entries with id a go, not just the first one found.
  remove_preset(presets, "a");
  ASSERT_EQ(presets.size(), 1u);
  EXPECT_EQ(presets[0].name, "B");
  std::vector<std::string> roles = {"front", "agent", "Agent", "agent"};
  remove_string_from_list(roles, "agent");
  EXPECT_EQ(roles, (std::vector<std::string>{"front", "Agent"}));
  // The third argument limits the comparison to the first two entries, so c against x is not
  // looked at.
  EXPECT_TRUE(string_lists_equal({"a", "b", "c"}, {"a", "b", "x"}, 2));
  EXPECT_FALSE(string_lists_equal({"a", "b"}, {"a", "B"}, 2));
}

TEST(PresetViews, TheFirstInstanceOfAModel) {
  test::TempDir dir;
  test::write_file(dir / "a.gguf", "GGUF");
  InstanceRecord first, second, other;
  first.id = "inst-1";
  first.model_file = (dir / "." / "a.gguf").string();
  second.id = "inst-2";
  second.model_file = (dir / "a.gguf").string();
  other.id = "inst-3";
  other.model_file = (dir / "b.gguf").string();
  // The first record names the file through ./ and still matches, so it wins over the exact
  // spelling that follows it.
  const auto found = find_instance_for_model({other, first, second}, (dir / "a.gguf").string());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, "inst-1");
  EXPECT_FALSE(find_instance_for_model({other}, (dir / "A.gguf").string()).has_value());
}

}  // namespace
}  // namespace mvd
