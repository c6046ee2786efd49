// The role context commands through the mvd-ipc tool against the real
// llama-server and the tiny model: the saved size, the size the started
// server serves, the saved multi-GPU placement standing in for a model that
// runs nowhere, and sizes the argument decoding refuses.
#include "launch_fixture.hpp"
#include "hardware/placement_store.hpp"
#include "support/dev_dependency.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

class RoleContextServer : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  }
};

TEST_F(RoleContextServer, TheViewShowsTheSavedTheServedAndThePlacedSize) {
  // A second model with a saved manual two-GPU placement and no server.
  const auto placed = (data / "models" / "placed.gguf").string();
  test::write_file(placed, "gguf");
  env.unset("MVD_MODEL_PLACEMENT");
  const auto placement_path = placement_file_path();
  ASSERT_TRUE(placement_path);
  const std::string placement_text =
      R"({"placements":[{"model_file":")" + placed +
      R"(","mode":"multi","backend":"cuda","gpu_ids":["nvidia-0","nvidia-1"],"split_mode":"layer",)"
      R"("tensor_split":[3,1],"gpu_layers":99,"context_tokens":6144,"manual":true}],"instances":[]})";
  test::write_file(*placement_path, placement_text);

  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  int id = 0;
  const auto ask = [&](const std::string& cmd, const std::string& args) {
    const std::string n = std::to_string(++id);
    const auto answer = tool.ask(R"({"id":)" + n + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}", 90000);
    const std::string head = R"({"id":)" + n + ",";
    const std::string text = answer.value_or("<no answer>");
    return text.starts_with(head) ? "{" + text.substr(head.size()) : text;
  };
  const auto view = [&](const std::string& model) {
    return ask("role_context_view", R"({"model":")" + model + R"("})");
  };
  const std::string ok_null = R"({"ok":true,"value":null})";

  EXPECT_EQ(ask("role_context_save", R"({"model":")" + model + R"(","configured":8192})"), ok_null);
  EXPECT_EQ(view(model),
            R"({"ok":true,"value":{"configured":8192,"active":0,"restart_required":false,"shared":false}})");

  ASSERT_EQ(ask("local_model_start", R"({"modelFile":")" + model + R"("})"), ok_null);
  EXPECT_EQ(view(model),
            R"({"ok":true,"value":{"configured":8192,"active":2048,"restart_required":true,"shared":false}})");
  EXPECT_EQ(ask("role_context_save", R"({"model":")" + model + R"(","configured":2048})"), ok_null);
  EXPECT_EQ(view("  " + model + " "),
            R"({"ok":true,"value":{"configured":2048,"active":2048,"restart_required":false,"shared":false}})");

  // The launch saved its instance there; the views change nothing more.
  const std::string after_start = test::read_file(*placement_path);
  EXPECT_NE(after_start.find(R"("context_tokens": 6144)"), std::string::npos) << after_start;
  EXPECT_EQ(view(placed),
            R"({"ok":true,"value":{"configured":0,"active":6144,"restart_required":false,"shared":false}})");
  EXPECT_EQ(ask("role_context_save", R"({"model":")" + placed + R"(","configured":16384})"), ok_null);
  EXPECT_EQ(view(placed),
            R"({"ok":true,"value":{"configured":16384,"active":6144,"restart_required":true,"shared":false}})");
  EXPECT_EQ(test::read_file(*placement_path), after_start) << "the view only reads the placements";

  // Sizes that are not unsigned 32-bit integers are refused before the body.
  for (const std::string bad : {"-1", "4294967296", "8192.0", "\"8192\"", "null"}) {
    const auto answer = ask("role_context_save", R"({"model":")" + placed + R"(","configured":)" + bad + "}");
    EXPECT_TRUE(answer.starts_with(R"({"ok":false,"error":"invalid args `configured`)")) << bad << ": " << answer;
  }
  const auto missing = ask("role_context_save", R"({"model":")" + placed + R"("})");
  EXPECT_TRUE(missing.starts_with(R"({"ok":false,"error":"invalid args `configured`)")) << missing;
  EXPECT_EQ(view(placed),
            R"({"ok":true,"value":{"configured":16384,"active":6144,"restart_required":true,"shared":false}})");

  EXPECT_EQ(ask("local_model_force_stop", R"({"modelFile":")" + model + R"("})"), ok_null);
}

}  // namespace
}  // namespace mvd
