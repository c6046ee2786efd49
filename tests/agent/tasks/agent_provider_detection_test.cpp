// The agent provider rows through the real dispatcher (mvd-ipc), and the
// bounded Ollama listing against the stand-in: a missing server, a refusal,
// an answer without "models", a silent listener and a cancel while it waits.
// Tests that bind 127.0.0.1:11434 take the "ollama-port" lock.
#include "agent/tasks/agent_provider_detection.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/task_control.hpp"
#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::PeerReply;

class ProviderRows : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string());
    env.set("LOCALAPPDATA", (dir / "lad").string());
    env.set("MVD_RUNTIME_SELECTION_FILE", (dir / "selection.json").string());
  }
  json::Value row(const std::string& cmd = "agent_provider_status", const std::string& args = "{}") {
    test::LineProcess tool({MVD_IPC_TOOL});
    const auto line = tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", 30000).value_or("");
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok() && parsed->get("ok") && parsed->get("ok")->as_bool()) << line;
    const json::Value* v = parsed.ok() ? parsed->get("value") : nullptr;
    return v ? *v : json::Value();
  }
  static std::string text(const json::Value& v, const char* key) {
    const std::string* s = v.get_string(key);
    return s ? *s : "<none>";
  }
  void choose(const std::string& id) {
    test::write_file(dir / "lad" / "Mirvalde" / "agent-provider.json", R"({"provider_id":")" + id + R"("})");
  }
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(ProviderRows, AFreshFolderBindsTheAgentToTheLocalRuntimeWithoutAModel) {
  const auto r = row();
  EXPECT_EQ(text(r, "provider_id"), "mvd-native");
  EXPECT_EQ(text(r, "label"), "MVD Native");
  EXPECT_EQ(text(r, "kind"), "native");
  EXPECT_FALSE(r.get("detected")->as_bool());
  EXPECT_EQ(text(r, "status"), "UNAVAILABLE");
  EXPECT_EQ(text(r, "reason"), "Le modèle de l\u2019agent local n\u2019est pas configuré ou son fichier est introuvable.");
}

// Holds 127.0.0.1:11434: the stand-in is up, and must not be asked.
TEST_F(ProviderRows, ALocalModelFileIsDetectedWithoutAskingOllama) {
  std::string why;
  auto peer = test::start_ollama_peer(&why);
  if (!peer) GTEST_SKIP() << why;
  test::write_file(dir / "agent.gguf", "GGUF");
  test::write_file(dir / "selection.json", R"({"agent_role":{"runtime_id":"mvd-local-gguf","model_id":" )" +
                                               (dir / "agent.gguf").string() + R"( "}})");
  const auto r = row();
  EXPECT_TRUE(r.get("detected")->as_bool());
  EXPECT_EQ(text(r, "status"), "DETECTED");
  EXPECT_EQ(text(r, "reason"), "Modèle local MVD configuré.");
  // A folder where the file should be is not a model.
  fs::remove(dir / "agent.gguf");
  fs::create_directories(dir / "agent.gguf");
  EXPECT_EQ(text(row(), "status"), "UNAVAILABLE");
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST_F(ProviderRows, ExternalAndUnknownProviders) {
  choose("forgecode");
  auto r = row();
  EXPECT_EQ(text(r, "label"), "Forge");
  EXPECT_EQ(text(r, "kind"), "external");
  EXPECT_FALSE(r.get("detected")->as_bool());
  EXPECT_EQ(text(r, "status"), "EXTERNAL_PROVIDER_UNAVAILABLE");
  EXPECT_EQ(text(r, "reason"), "Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3.");

  // The choice is stored trimmed; a capitalised id is a different, unknown id.
  r = row("agent_provider_set", R"({"providerId":" forgecode "})");
  EXPECT_EQ(text(r, "provider_id"), "forgecode");
  test::LineProcess tool({MVD_IPC_TOOL});
  const auto refused = tool.ask(R"({"id":1,"cmd":"agent_provider_set","args":{"providerId":"ForgeCode"}})", 30000);
  EXPECT_EQ(refused.value_or(""), R"({"id":1,"ok":false,"error":"unknown agent provider ForgeCode"})");
}

TEST(ProviderSummary, Texts) {
  EXPECT_EQ(native_capability_summary(false, true), "Ollama runtime is not reachable");
  EXPECT_EQ(native_capability_summary(true, false), "coding runtime model is not listed");
  EXPECT_EQ(native_capability_summary(true, true),
            "read-only tools plus in-memory patch candidates; code change, file mutation, shell mutation, test "
            "execution, and execution phases stay unsupported");
}

// Holds 127.0.0.1:11434.
TEST(OllamaTagsListing, AnswersRefusalsAndSilence) {
  if (!test::ollama_port_silent()) GTEST_SKIP() << "127.0.0.1:11434 is taken";
  // Nothing listening: the client's own text, at once.
  auto none = list_ollama_tags();
  ASSERT_FALSE(none.ok());

  std::string why;
  auto peer = test::start_ollama_peer(&why);
  if (!peer) GTEST_SKIP() << why;
  peer->push(PeerReply::json(R"({"error":"boom"})", 500));
  EXPECT_EQ(list_ollama_tags().message(), "Ollama /api/tags: HTTP 500 Internal Server Error");
  peer->push(PeerReply::json(R"({"items":[]})"));
  EXPECT_EQ(list_ollama_tags().message(), "runtime model list unavailable");
  peer->push(PeerReply::json(R"({"models":[{"name":"a"},{"size":3},{"name":" b "}]})"));
  auto names = list_ollama_tags();
  ASSERT_TRUE(names.ok()) << names.message();
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));

  // A listener that never answers counts as a failure once the bound passes.
  peer->push(PeerReply::silence());
  auto silent = list_ollama_tags();
  EXPECT_FALSE(silent.ok());
  EXPECT_NE(silent.message(), "cancelled");

  // A cancel while it waits ends the wait with "cancelled".
  peer->push(PeerReply::silence());
  TaskControl control;
  const std::size_t sent = peer->request_count();
  auto waiting = std::async(std::launch::async, [&] { return list_ollama_tags(&control); });
  ASSERT_TRUE(peer->wait_for_requests(sent + 1, std::chrono::seconds(5)));
  control.cancel();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get().message(), "cancelled");

  // Already cancelled: nothing is sent.
  const std::size_t before = peer->request_count();
  EXPECT_EQ(list_ollama_tags(&control).message(), "cancelled");
  EXPECT_EQ(peer->request_count(), before);
}

}  // namespace
}  // namespace mvd
