// The role context table with the real placement fallback: a temp data
// folder whose model-placement.json holds manual and automatic, single and
// multi-GPU placements, and a table of save / record / view cases on names
// that no other test uses (the table lives as long as the process).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "hardware/placement_store.hpp"
#include "models/context/role_context_commands.hpp"
#include "records/unicode_space.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

std::string placement(const std::string& file, const std::string& mode, std::uint32_t ctx, bool manual) {
  return R"({"model_file":")" + file + R"(","mode":")" + mode +
         R"(","backend":"cuda","gpu_ids":["nvidia-0","nvidia-1"],"split_mode":"layer","tensor_split":[1,1],)"
         R"("gpu_layers":99,"context_tokens":)" +
         std::to_string(ctx) + R"(,"manual":)" + (manual ? "true" : "false") + "}";
}

class RoleContext : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string()).unset("MVD_MODEL_PLACEMENT");
    fs::create_directories(dir / "data" / "models");
  }
  // A model file of its own under the data folder (placements match files).
  std::string model(const std::string& name) {
    const auto p = dir / "data" / "models" / name;
    test::write_file(p, "gguf");
    return p.string();
  }
  void placements(const std::vector<std::string>& entries) {
    std::string text = R"({"placements":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) text += (i ? "," : "") + entries[i];
    text += R"(],"instances":[]})";
    const auto path = placement_file_path();
    ASSERT_TRUE(path);
    test::write_file(*path, text);
  }

  test::TempDir dir;
  test::ScopedEnv env;
};

struct Step {
  enum Kind { save, record } kind;
  std::string name;
  std::uint32_t size;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  std::string view_name;  // as asked; "" for the name of the first step
  RoleContextView expected;
  bool active_found;  // active_context_for_model(view name)
};

TEST_F(RoleContext, EdgeCasesAsOneTable) {
  // Each case has its own names; "multi-*" models have a saved multi-GPU
  // placement of 6144 (manual) and the "auto-multi" one only an automatic one.
  const std::vector<Case> cases = {
      {"511 stores nothing", {{Step::save, "edge-511", 511}}, "edge-511", {0, 0, false, false}, false},
      {"512 creates the entry", {{Step::save, "edge-512", 512}}, "edge-512", {512, 0, false, false}, false},
      {"trimmed, ASCII case folded",
       {{Step::save, "  Qwen-Edge:7B \t", 8192}},
       "qwen-edge:7b",
       {8192, 0, false, false},
       false},
      {"è and È are different names", {{Step::save, "modèle-edge", 8192}}, "modÈle-edge", {0, 0, false, false}, false},
      {"active below configured needs a restart",
       {{Step::save, "edge-restart", 8192}, {Step::record, "EDGE-RESTART", 4096}},
       "edge-restart",
       {8192, 4096, true, false},
       true},
      {"active equal to configured does not",
       {{Step::save, "edge-same", 8192}, {Step::record, "edge-same", 4096}, {Step::record, " edge-same", 8192}},
       "edge-same",
       {8192, 8192, false, false},
       true},
      {"active below 512 is ignored, the earlier one stays",
       {{Step::record, "edge-small", 2048}, {Step::record, "edge-small", 100}},
       "edge-small",
       {0, 2048, false, false},
       true},
      {"configured only: no active size", {{Step::save, "edge-conf", 4096}}, "edge-conf", {4096, 0, false, false}, false},
      {"blank names are never stored",
       {{Step::save, "   ", 8192}, {Step::record, "", 8192}},
       " ",
       {0, 0, false, false},
       false},
      {"unknown model", {}, "edge-never-seen", {0, 0, false, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& s : c.steps)
      s.kind == Step::save ? role_context_save(s.name, s.size) : record_active_context(s.name, s.size);
    const auto view = role_context_view(c.view_name);
    EXPECT_EQ(view, c.expected) << serialize_role_context_view(view);
    EXPECT_EQ(active_context_for_model(c.view_name).has_value(), c.active_found);
  }
  for (const auto& e : role_context_entries()) {
    EXPECT_FALSE(e.model.empty());
    EXPECT_EQ(e.model, trim_white_space(e.model)) << "names are stored trimmed";
  }
  // The first spelling stays.
  const auto entries = role_context_entries();
  EXPECT_NE(std::find_if(entries.begin(), entries.end(),
                         [](const RoleContextEntry& e) { return e.model == "edge-restart"; }),
            entries.end());
}

TEST_F(RoleContext, TheSavedMultiGpuPlacementStandsInForAnUnknownActiveSize) {
  const auto multi = model("multi.gguf");
  const auto multi_known = model("multi-known.gguf");
  const auto automatic = model("auto-multi.gguf");
  const auto single = model("single.gguf");
  const auto small = model("multi-small.gguf");
  placements({placement(automatic, "multi", 6144, false), placement(single, "single", 6144, true),
              placement(small, "multi", 256, true), placement(multi, "multi", 6144, true),
              placement(multi_known, "multi", 6144, true), placement(multi, "multi", 1024, true)});

  // Configured, no server size: the first manual multi placement's context.
  role_context_save(multi, 8192);
  EXPECT_EQ(role_context_view(multi), (RoleContextView{8192, 6144, true, false}));
  role_context_save(multi, 6144);
  EXPECT_EQ(role_context_view(multi), (RoleContextView{6144, 6144, false, false}));
  EXPECT_FALSE(active_context_for_model(multi)) << "the placement is not a server size";
  // Not in the table at all, the same file by another spelling of its path.
  const auto dotted = (dir / "data" / "models" / "." / "multi.gguf").string();
  EXPECT_EQ(serialize_role_context_view(role_context_view(dotted)),
            R"({"configured":0,"active":6144,"restart_required":false,"shared":false})");
  // A server size wins over the placement.
  record_active_context(multi_known, 4096);
  EXPECT_EQ(role_context_view(multi_known), (RoleContextView{0, 4096, false, false}));
  // Automatic, single-GPU and sub-512 placements do not count.
  role_context_save(automatic, 8192);
  EXPECT_EQ(role_context_view(automatic), (RoleContextView{8192, 0, false, false}));
  EXPECT_EQ(role_context_view(single), (RoleContextView{0, 0, false, false}));
  EXPECT_EQ(role_context_view(small), (RoleContextView{0, 0, false, false}));
  EXPECT_EQ(saved_multi_gpu_context(small), 256u);

  // An unreadable file reads as no placement, and is left as it was.
  const auto path = *placement_file_path();
  test::write_file(path, "{not json");
  EXPECT_EQ(role_context_view(multi), (RoleContextView{6144, 0, false, false}));
  EXPECT_EQ(test::read_file(path), "{not json");
}

}  // namespace
}  // namespace mvd
