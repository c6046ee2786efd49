// Model listings and the resource commands through the mvd-ipc tool: every
// failure of a server or of the configuration is a state and a detail of
// the answer, local-only mode never lets a listing reach out, and the
// resource commands ask only Ollama.
#include <gtest/gtest.h>

#include "peers/model_peers.hpp"
#include "runtime/selection_fixture.hpp"

namespace mvd {
namespace {

// Sends commands as text and compares the JSON answers with expected text, against scripted
// servers. A test writes the selection file with select, queues replies on a peer, asks a command,
// then checks the answer and often what the peer was asked. Listing failures come back as
// successful answers with a state, while a damaged selection file or a refused unload comes back
// as an error.
class ModelListing : public test::SelectionTest {
 protected:
  void SetUp() override {
    SelectionTest::SetUp();
    // A proxy set in the surrounding environment could carry requests away from the peers, or
    // answer for them, so both spellings are cleared.
    env.unset("http_proxy").unset("HTTP_PROXY").unset("ALL_PROXY").unset("all_proxy").unset("no_proxy").unset(
        "NO_PROXY");
  }
  // The front runtime is written at the top level and in front_role; the agent shares it unless
  // another is named. The arguments go into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  void select(const std::string& runtime, const std::string& base_url, const std::string& agent = "") {
    test::write_file(selection(), R"({"runtime_id":")" + runtime + R"(","base_url":")" + base_url +
                                R"(","front_role":{"runtime_id":")" + runtime + R"(","model_id":"m"},)" +
                                R"("agent_role":{"runtime_id":")" + (agent.empty() ? runtime : agent) +
                                R"(","model_id":"m"}})");
  }
  // models is raw JSON and detail is inserted as it stands, so callers write a line break in its
  // escaped form. The text is compared whole, so the order of the fields matters.
  static std::string list(const std::string& id, const std::string& state, const std::string& models,
                          const std::string& detail, const std::string& code = "") {
    return ok(R"({"runtime_id":")" + id + R"(","state":")" + state + R"(","models":)" + models + R"(,"detail":")" +
              detail + R"(","code":")" + code + "\"}");
  }
  std::unique_ptr<test::ScriptedHttpPeer> peer = test::start_openai_peer();
};

TEST_F(ModelListing, ConfigurationProblemsAreStatesOfTheAnswer) {
  // No select call has been made yet, and the answers name mvd-local-gguf.
  EXPECT_EQ(ask("runtime_models_refresh"), list("mvd-local-gguf", "no_models", "[]", ""));
  EXPECT_EQ(ask("runtime_connection_test"), list("mvd-local-gguf", "no_models", "[]", ""));

  // Ids are matched with their case: this one is not "ollama", so it is an unavailable runtime,
  // echoed as written.
  select("Ollama", "");
  EXPECT_EQ(ask("runtime_connection_test"), list("Ollama", "unavailable", "[]", "Runtime indisponible"));

  select("mvd-local-gguf", "", "openai-compatible");
  // The role is trimmed before it is looked up. It leads to the agent's runtime, whose empty base
  // URL gives the configuration state.
  EXPECT_EQ(ask("runtime_models_for_role", R"({"role":" agent "})"),
            list("openai-compatible", "configuration_required", "[]", "Configuration requise"));
  // No vision binding: the front runtime is listed.
  EXPECT_EQ(ask("runtime_models_for_role", R"({"role":"vision"})"), list("mvd-local-gguf", "no_models", "[]", ""));
  // A role of the wrong type is an argument error and not a state.
  EXPECT_NE(ask("runtime_models_for_role", R"({"role":5})").find("invalid args `role`"), std::string::npos);

  // A selection that cannot be parsed is an error naming the file, since no runtime can be read
  // from it to put in a listing.
  test::write_file(selection(), "{not json");
  EXPECT_EQ(ask("runtime_models_refresh"),
            error("Runtime indisponible. Le choix des modèles et des services est endommagé. Il est conservé tel quel à "
                  "sa place : " + selection().string() + ". Rien n’y a été écrit."));
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST_F(ModelListing, AnEndpointsAnswersBecomeStates) {
  select("openai-compatible", peer->base_url() + "/v1");
  struct Case {
    test::PeerReply reply;
    std::string answer;
  };
  // Ids are trimmed, and blank or non-text ones dropped, so four entries leave a and b. An empty
  // list means no models, but a missing list or a 404 means that listing is not offered; a 500
  // makes the runtime itself unavailable.
  const Case cases[] = {
      {test::PeerReply::json(R"({"data":[{"id":" a "},{"id":""},{"id":5},{"id":"b"}]})"),
       list("openai-compatible", "available", R"(["a","b"])", "")},
      {test::PeerReply::json(R"({"data":[]})"), list("openai-compatible", "no_models", "[]", "")},
      {test::PeerReply::json("{}"),
       list("openai-compatible", "listing_unavailable", "[]", "runtime capability unavailable: model_listing")},
      {test::PeerReply::text("nope", 404),
       list("openai-compatible", "listing_unavailable", "[]", "127.0.0.1 a refusé la demande.\\nDétails techniques : openai-compatible /v1/models HTTP 404 Not Found: nope")},
      {test::PeerReply::text("boom", 500),
       list("openai-compatible", "unavailable", "[]",
            "127.0.0.1 a refusé la demande.\\nDétails techniques : openai-compatible /v1/models HTTP 500 Internal Server Error: boom")},
  };
  for (const auto& c : cases) {
    peer->push(c.reply);
    EXPECT_EQ(ask("runtime_connection_test"), c.answer) << c.reply.body;
  }
  const auto seen = peer->requests();
  // One request for each case: a failed listing is not tried again.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path(), "/v1/models");
    // No key is configured, so no Authorization header may be sent.
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
  }
}

TEST_F(ModelListing, LocalOnlyModeListsNothingRemote) {
  test::ScriptedHttpPeer proxy;
  // A request that did go out to the remote host would pass through this proxy and be counted
  // there, so zero requests shows that the refusal comes before any connection.
  env.set("http_proxy", proxy.base_url()).set("HTTP_PROXY", proxy.base_url());
  ASSERT_EQ(ask("privacy_set", R"({"enabled":true})"), ok(R"({"local_only":true})"));
  const std::string refused = "Mode local uniquement : un fournisseur distant est interdit.";
  // Ollama is refused too when its base URL is remote: the rule follows the address, not the kind
  // of runtime.
  for (const std::string runtime : {"openai-compatible", "ollama"}) {
    select(runtime, "http://models.example.com/v1");
    EXPECT_EQ(ask("runtime_models_refresh"), list(runtime, "unavailable", "[]", refused));
    EXPECT_EQ(ask("runtime_connection_test"), list(runtime, "unavailable", "[]", refused));
  }
  EXPECT_EQ(proxy.request_count(), 0u);
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST_F(ModelListing, ResourceCommandsAskOnlyOllama) {
  EXPECT_EQ(ask("resource_running_models"), ok(R"({"models":[]})"));
  select("openai-compatible", peer->base_url());
  EXPECT_EQ(ask("resource_running_models"), ok(R"({"models":[]})"));
  // Unloading with another runtime selected succeeds with null and contacts nobody.
  EXPECT_EQ(ask("resource_unload_model", R"({"model":"m"})"), ok("null"));
  // The argument is checked even though this runtime has nothing to unload.
  EXPECT_NE(ask("resource_unload_model", "{}").find("invalid args `model`"), std::string::npos);
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST_F(ModelListing, ResourceCommandsPassOllamasAnswerThrough) {
  std::string why;
  auto ollama = test::start_ollama_peer(&why);
  // The peer stands in for Ollama at its default local address, since select gives no URL; when it
  // cannot be started there, the test is skipped with the reason.
  if (!ollama) GTEST_SKIP() << why;
  select("ollama", "");
  ollama->push(test::PeerReply::json(R"({"models":[{"name":"qwen3:4b","size_vram":12,"context_length":4096}]})"));
  // The values pass through unchanged, but the keys come out in sorted order.
  EXPECT_EQ(ask("resource_running_models"),
            ok(R"({"models":[{"context_length":4096,"name":"qwen3:4b","size_vram":12}]})"));
  ollama->push(test::PeerReply::text("no such model", 404));
  EXPECT_EQ(ask("resource_unload_model", R"({"model":"qwen3:4b"})"),
            error("127.0.0.1 a refusé la demande.\\nDétails techniques : Ollama unload HTTP 404 Not Found: no such model"));
  const auto seen = ollama->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path(), "/api/ps");
  EXPECT_EQ(seen[1].path(), "/api/generate");
  // Ollama unloads a model on a generate request with an empty prompt and keep_alive 0.
  EXPECT_EQ(seen[1].body, R"({"keep_alive":0,"model":"qwen3:4b","prompt":"","stream":false})");
  ollama->push(test::PeerReply::json(R"({"models":[{"name":" a "},{"name":""},{"name":"b"}]})"));
  EXPECT_EQ(ask("runtime_models_refresh"), list("ollama", "available", R"(["a","b"])", ""));
}

// An Ollama whose exchange fails gives the code of that failure beside its
// words: a refusal, and no Ollama at all.
TEST_F(ModelListing, AnOllamaThatFailsGivesTheCodeOfItsFailure) {
  select("ollama", "");
  {
    // The block ends the peer's life, which frees the port for the second half of the test.
    std::string why;
    auto ollama = test::start_ollama_peer(&why);
    if (!ollama) GTEST_SKIP() << why;
    ollama->push(test::PeerReply::text("busy", 503));
    EXPECT_EQ(ask("runtime_models_refresh"),
              list("ollama", "unavailable", "[]",
                   "127.0.0.1 a refusé la demande.\\nDétails techniques : Ollama /api/tags: HTTP 503 Service Unavailable",
                   "net.status"));
  }
  // A real Ollama running on this machine would answer here and spoil the connection failure
  // expected next.
  ASSERT_TRUE(test::ollama_port_silent());
  const std::string gone = ask("runtime_models_refresh");
  EXPECT_NE(gone.find(R"("state":"unavailable")"), std::string::npos) << gone;
  // Only the start of the detail is compared, so the text after the host is left open.
  EXPECT_NE(gone.find(R"("detail":"Connexion impossible à 127.0.0.1)"), std::string::npos) << gone;
  EXPECT_NE(gone.find(R"("code":"net.connection")"), std::string::npos) << gone;
}

}  // namespace
}  // namespace mvd
