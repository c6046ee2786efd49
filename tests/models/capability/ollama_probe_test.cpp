// The capability probe on the Ollama stand-in at 127.0.0.1:11434 (these
// tests hold the "ollama-port" lock): the exact bodies, the fixed address
// whatever the base URL says, and the refusals made before anything is sent.
#include <gtest/gtest.h>

#include "app/privacy.hpp"
#include "models/capability/capability_probe.hpp"
#include "peers/model_peers.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using test::PeerReply;

// Both arguments are spliced in as raw JSON. `content` must already be escaped, and `extra` lands
// inside the message object after the closing quote of the content, so it has to start with a
// comma.
PeerReply ollama_says(const std::string& content, const std::string& extra = "") {
  return PeerReply::json(R"({"model":"llama3","message":{"role":"assistant","content":")" + content + "\"" + extra +
                         R"(},"done":true})");
}
const std::string kCall = R"(,"tool_calls":[{"function":{"name":"mvd_capability_probe","arguments":{"token":"probe"}}}])";

class OllamaProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", dir.path().string()).unset("MVD_PRIVACY_FILE");
    std::string why;
    peer = test::start_ollama_peer(&why);
    // Skipping in SetUp also keeps the test body from running, so the tests may use `peer` without
    // a null check.
    if (!peer) GTEST_SKIP() << why;
  }
  RuntimeStore view(std::string runtime, std::string base) const {
    return RuntimeStore::make(std::move(runtime), "", "", std::move(base), std::nullopt);
  }
  std::filesystem::path cache() const { return dir / "cache.json"; }
  // Members are destroyed in reverse order: the peer first, then the environment, and the
  // directory they rely on last.
  test::TempDir dir;
  test::ScopedEnv env;
  std::unique_ptr<test::ScriptedHttpPeer> peer;
};

TEST_F(OllamaProbe, TheBodiesGoToTheFixedAddress) {
  // Replies are handed out in this order, one per turn: the plain chat, two tool calls, the
  // closing turn, then the image question.
  for (const auto& r : {ollama_says("OK"), ollama_says("", kCall), ollama_says("", kCall), ollama_says("done", R"(,"tool_calls":[])"),
                        ollama_says("red")})
    peer->push(r);
  // The base URL names a host reserved for documentation, so five requests seen by the peer show
  // that it was not used for sending.
  auto outcome = run_capability_probe(cache(), "llama3", "front", view("ollama", "http://192.0.2.1:9/v1"), nullptr);
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  // An empty tool_calls array at the close is still a call list.
  EXPECT_EQ(*outcome, (CapabilityOutcome{"MULTI_TOOL_FLOW_FAILED", true, true, true, true, false, true, false, true}));
  const auto seen = peer->requests();
  // Fatal, because the checks below index up to `seen[4]`.
  ASSERT_EQ(seen.size(), 5u);
  // Comparing the whole string also pins the member order and the absence of tools in the first
  // turn.
  EXPECT_EQ(seen[0].body,
            R"({"messages":[{"content":"Reply with OK","role":"user"}],"model":"llama3",)"
            R"("options":{"num_ctx":4096,"num_predict":1024,"temperature":0.0},"stream":false})");
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(seen[i].path(), "/api/chat");
    EXPECT_NE(seen[i].body.find(R"("options":{"num_ctx":4096,"num_predict":1024,"temperature":0.0})"), std::string::npos)
        << seen[i].body;
  }
  EXPECT_NE(seen[1].body.find(R"("tool_choice":{"function":{"name":"mvd_capability_probe"},"type":"function"})"),
            std::string::npos)
      << seen[1].body;
  EXPECT_NE(seen[4].body.find(R"("images":[")"), std::string::npos) << seen[4].body;
}

TEST_F(OllamaProbe, RefusalsComeBeforeAnyRequest) {
  // Runtime ids are matched by exact case. Local-only mode is still off here, so the refusal comes
  // from the id.
  EXPECT_EQ(run_capability_probe(cache(), "llama3", "front", view("Ollama", ""), nullptr).message(), "Runtime indisponible");
  ASSERT_TRUE(privacy_set(true).ok());
  // The same runtime id and host got through in the first test; local-only mode is what makes this
  // a refusal.
  EXPECT_EQ(run_capability_probe(cache(), "llama3", "front", view("ollama", "http://192.0.2.1:9"), nullptr).message(),
            "Mode local uniquement : un fournisseur distant est interdit.");
  // These hold for both refusals: nothing was sent, and neither was cached as a verdict.
  EXPECT_EQ(peer->request_count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(cache()));
}

}  // namespace
}  // namespace mvd
