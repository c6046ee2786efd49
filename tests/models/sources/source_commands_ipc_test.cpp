// The explorer's and the acquisition's commands through the real dispatcher
// (the mvd-ipc tool), against the hub stand-in and the Ollama stand-in at
// its fixed address: the exact JSON of their rows and statuses.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "peers/hub_peer.hpp"
#include "peers/model_peers.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

class SourceCommandsIpc : public ::testing::Test {
 protected:
  SourceCommandsIpc() {
    env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy");
    // Set before the first request, because the tool is started by it and takes its environment
    // from this process at that moment.
    env.set("MVD_DATA_DIR", (dir.path() / "data").string())
        .set("MVD_HF_HUB_URL", hub.base_url())
        .set("MVD_RUNTIME_SELECTION_FILE", (dir.path() / "runtime-selection.json").string());
    dir.write("runtime-selection.json", R"({"runtime_id":"ollama"})");
  }
  std::string ask(const std::string& cmd, const std::string& args = "") {
    if (!tool) tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
    // The arguments are pasted in as ready JSON, and the member is left out when there are none:
    // hf_recommended is sent as {"id":1,"cmd":"hf_recommended"}.
    const std::string line = R"({"id":1,"cmd":")" + cmd + "\"" + (args.empty() ? "" : R"(,"args":)" + args) + "}";
    // A missing answer becomes a text that matches no expected JSON, so the comparison fails and
    // shows it.
    return tool->ask(line, 30000).value_or("<no answer>");
  }
  static std::string ok(const std::string& value) { return R"({"id":1,"ok":true,"value":)" + value + "}"; }
  static std::string err(const std::string& text) { return R"({"id":1,"ok":false,"error":")" + text + R"("})"; }
  // Polls up to 500 times with 10 ms between tries, about 5 s at the least. The last answer is
  // returned even when the phase did not come, so the caller's comparison prints where the job
  // stood.
  std::string status_until(const std::string& phase) {
    std::string got;
    for (int i = 0; i < 500; ++i) {
      got = ask("model_acquire_status");
      if (got.find(R"("phase":")" + phase + "\"") != std::string::npos) break;
      std::this_thread::sleep_for(10ms);
    }
    return got;
  }
  test::ScopedEnv env;
  test::TempDir dir;
  test::HubPeer hub;
  std::unique_ptr<test::LineProcess> tool;
};

TEST_F(SourceCommandsIpc, TheHubIsSearchedAndListed) {
  std::filesystem::create_directories(dir.path() / "repo");
  // Six bytes, which is the size the listing reports below; the README next to it is left out.
  dir.write("repo/m.Q4_K_M.gguf", "GGUF12");
  dir.write("repo/README.md", "x");
  hub.add_repo({"org/Vision-GGUF", dir.path() / "repo", "image-text-to-text"});
  EXPECT_EQ(ask("hf_explore", R"({"query":" vision "})"),
            ok(R"([{"repository":"org/Vision-GGUF","kind":"vision","status":"Non testé"}])"));
  EXPECT_EQ(ask("hf_explore", R"({"query":"vis:ion"})"), err("Recherche invalide."));
  EXPECT_EQ(ask("hf_repo_files", R"({"repository":"org/Vision-GGUF"})"), ok(R"([{"file":"m.Q4_K_M.gguf","bytes":6}])"));
  EXPECT_EQ(ask("hf_repo_files", R"({"repository":"org/.."})"), err("Dépôt invalide."));
  EXPECT_EQ(ask("hf_recommended"),
            ok(R"([{"repository":"Qwen/Qwen2.5-0.5B-Instruct-GGUF","kind":"text","status":"Non testé"},)"
               R"({"repository":"ggml-org/Qwen2.5-VL-3B-Instruct-GGUF","kind":"vision","status":"Non testé"}])"));
}

TEST_F(SourceCommandsIpc, AModelIsPulledFromTheOllamaStandIn) {
  std::string why;
  auto ollama = test::start_ollama_peer(&why);
  if (!ollama) GTEST_SKIP() << why;
  // Before a first job the phase is empty and the percent null, and a cancel leaves it that way.
  EXPECT_EQ(ask("model_acquire_status"), ok(R"({"phase":"","percent":null,"model_ref":"","detail":""})"));
  EXPECT_EQ(ask("model_acquire_cancel"), ok(R"({"phase":"","percent":null,"model_ref":"","detail":""})"));
  EXPECT_EQ(ask("model_acquire_start", R"({"modelRef":"a:b:c"})"), err("Identifiant de modèle refusé"));
  const std::string started = ask("model_acquire_start", R"({"modelRef":" qwen3:0.6b "})");
  // Only the reference is checked, since the job may already have moved past its first phase.
  EXPECT_NE(started.find(R"("model_ref":"qwen3:0.6b")"), std::string::npos) << started;
  EXPECT_EQ(status_until("succeeded"), ok(R"({"phase":"succeeded","percent":null,"model_ref":"qwen3:0.6b","detail":""})"));
  // A single request: the refused a:b:c did not reach the server.
  ASSERT_EQ(ollama->request_count(), 1u);
  EXPECT_EQ(ollama->requests()[0].body, R"({"model":"qwen3:0.6b","stream":true})");

  test::OllamaPull failing;
  failing.status = std::make_pair(404, R"({"error":"model not found"})");
  test::set_ollama_pull(*ollama, failing);
  ask("model_acquire_start", R"({"modelRef":"nope"})");
  // Here the technical text comes second, after a sentence naming the host. The \n and the \" are
  // JSON escapes, because the raw string holds the answer as it stands on the wire.
  EXPECT_EQ(status_until("failed"),
            ok(R"({"phase":"failed","percent":null,"model_ref":"nope","detail":"127.0.0.1 a refusé la demande.\nDétails techniques : runtime pull HTTP 404 Not Found: {\"error\":\"model not found\"}"})"));

  test::OllamaPull held;
  held.lines = {R"({"status":"pulling 6a07","digest":"sha256:6a07","total":4,"completed":1})"};
  held.hold = true;
  test::set_ollama_pull(*ollama, held);
  ask("model_acquire_start", R"({"modelRef":"held"})");
  // 1 of 4 gives 25. Reaching this phase first makes sure the cancel meets an open connection.
  EXPECT_EQ(status_until("downloading"), ok(R"({"phase":"downloading","percent":25,"model_ref":"held","detail":""})"));
  EXPECT_EQ(ask("model_acquire_cancel"), ok(R"({"phase":"cancelled","percent":null,"model_ref":"held","detail":""})"));
  EXPECT_TRUE(ollama->wait_for_client_closes(1, 1s));
  // Asked again after the close, so a late write by the ending task would show.
  EXPECT_EQ(ask("model_acquire_status"), ok(R"({"phase":"cancelled","percent":null,"model_ref":"held","detail":""})"));
}

}  // namespace
}  // namespace mvd
