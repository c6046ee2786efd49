// The live cards, instance reports, role phases and the restore list through
// the mvd-ipc tool and the real dispatcher, with a fresh data folder.
#include "support/line_process.hpp"
#include "runtime/runtime_fixture.hpp"

namespace mvd {
namespace {

// One child process serves a whole test: each ask sends one JSON line and gets one line back. The
// selection file is rewritten between asks and the next answer follows it, so the commands read
// the settings anew instead of keeping what they saw at start.
class LiveCardsCommands : public test::RuntimeTest {
 protected:
  // The tool starts once the scratch folders are in the environment.
  void SetUp() override {
    test::RuntimeTest::SetUp();
    tool.emplace(std::vector<std::string>{MVD_IPC_TOOL});
  }
  // A missing answer turns into plain text, so the comparison fails with a readable difference
  // instead of dereferencing an empty optional.
  std::string ask(const std::string& line) {
    auto answer = tool->ask(line, 20000);
    return answer ? *answer : "<no answer>";
  }
  void select(const std::string& json) { test::write_file(data / "runtime-selection.json", json); }
  std::optional<test::LineProcess> tool;
};

// Answers are compared as exact text, so field order and number form count (0.0 against 0). A
// stopped card reports zeros for its measurements but null for the pid.
constexpr const char* kStoppedTail =
    R"("state":"stopped","backend_line":"","tokens_per_second":0.0,"ram_bytes":0,"vram_bytes":0,"cpu_pct":0.0,)"
    R"("gpu_pct":0.0,"pid":null,"instance_id":"","endpoint":"",)";

TEST_F(LiveCardsCommands, CardsOfRoleModelsThatNeverRan) {
  ASSERT_TRUE(tool->running());
  EXPECT_EQ(ask(R"({"id":1,"cmd":"model_live_cards"})"), R"({"id":1,"ok":true,"value":[]})");
  // The fast role takes the front binding of the default model when it was never configured.
  select(R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":"/nowhere/Qwen3-4B-Q4_K_M.gguf"},)"
         R"("agent_role":{"runtime_id":"mvd-local-gguf","model_id":"/nowhere/Qwen3-4B-Q4_K_M.gguf"},)"
         R"("vision_role":{"runtime_id":"ollama","model_id":"llava"}})");
  // Three roles on one file share one card, and the warning names all three. The ollama binding
  // gets no card.
  EXPECT_EQ(ask(R"({"id":2,"cmd":"model_live_cards"})"),
            std::string(R"({"id":2,"ok":true,"value":[{"model_file":"/nowhere/Qwen3-4B-Q4_K_M.gguf","roles":["front","agent","fast"],)") +
                kStoppedTail +
                R"("stop_warning":"Ce modèle est utilisé par Discussion, Agent et Rapide.\nTous ces rôles seront arrêtés.",)"
                R"("can_start":true,"can_stop":false,"gpus":[]}]})");
  // The doubled slash still matches the front path, so both roles share a card spelled the front
  // way. With fast_configured set and no fast_role, the fast role is gone. The vision path ends in
  // .gguf here, yet its runtime still keeps it out.
  select(R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":"/nowhere/m.gguf"},)"
         R"("agent_role":{"runtime_id":"mvd-local-gguf","model_id":"/nowhere//m.gguf"},)"
         R"("vision_role":{"runtime_id":"ollama","model_id":"/nowhere/v.gguf"},"fast_configured":true})");
  EXPECT_EQ(ask(R"({"id":3,"cmd":"model_live_cards"})"),
            std::string(R"({"id":3,"ok":true,"value":[{"model_file":"/nowhere/m.gguf","roles":["front","agent"],)") +
                kStoppedTail +
                R"("stop_warning":"Ce modèle est utilisé par Discussion et Agent.\nLes deux rôles seront arrêtés.",)"
                R"("can_start":true,"can_stop":false,"gpus":[]}]})");
  select(R"({"vision_role":{"runtime_id":"ollama","model_id":"/nowhere/v.gguf"},"fast_configured":true})");
  EXPECT_EQ(ask(R"({"id":4,"cmd":"model_live_cards"})"), R"({"id":4,"ok":true,"value":[]})");
  // Phases and reports need a registered instance; a bound model that was never launched gives
  // none.
  EXPECT_EQ(ask(R"({"id":5,"cmd":"local_role_phases"})"), R"({"id":5,"ok":true,"value":[]})");
  EXPECT_EQ(ask(R"({"id":6,"cmd":"instance_report","args":{"instanceId":"inst-1"}})"),
            R"({"id":6,"ok":false,"error":"Instance non chargée"})");
}

TEST_F(LiveCardsCommands, RestoreListFollowsThePreloadSwitch) {
  ASSERT_TRUE(tool->running());
  // Blanks around the front path are trimmed, so it equals the agent's and is listed once. The
  // vision runtime id differs only in case and is not accepted as the local runtime.
  select(R"({"front_role":{"runtime_id":"mvd-local-gguf","model_id":"  /m/a.gguf "},)"
         R"("agent_role":{"runtime_id":"mvd-local-gguf","model_id":"/m/a.gguf"},)"
         R"("vision_role":{"runtime_id":"MVD-local-gguf","model_id":"/m/v.gguf"},)"
         R"("fast_role":{"runtime_id":"mvd-local-gguf","model_id":"/m/f.gguf"},"fast_configured":true})");
  // Without a residency file preload counts as off, although the selection names models.
  EXPECT_EQ(ask(R"({"id":1,"cmd":"residency_restore"})"), R"({"id":1,"ok":true,"value":[]})");
  test::write_file(data / "model-residency.json", R"({"mode":"auto","preload":true})");
  EXPECT_EQ(ask(R"({"id":2,"cmd":"residency_restore"})"),
            R"({"id":2,"ok":true,"value":["/m/a.gguf","/m/f.gguf"]})");
  // The restore threads' launches fail on the missing files; nothing runs.
  EXPECT_EQ(ask(R"({"id":3,"cmd":"local_role_phases"})"), R"({"id":3,"ok":true,"value":[]})");
}

}  // namespace
}  // namespace mvd
