// The window of a model whose server the program does not start: what
// Ollama's /api/show says of a model's size and shape and the window chosen
// from it for a machine, the figure an OpenAI-compatible server gives
// (/props, else its model list), asked once per endpoint and model and only
// of that endpoint, the configured size in its place, and the refusal with
// its code when nothing tells.
#include <gtest/gtest.h>

#include <mutex>

#include "app/privacy.hpp"
#include "models/context/role_context_table.hpp"
#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"
#include "runtime/clients/model_window.hpp"
#include "runtime/openai_endpoint.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using test::PeerReply;
using test::PeerRequest;

constexpr std::uint64_t kGiB = 1ull << 30;

json::Value parsed(const std::string& text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : json::Value();
}

// Ollama's /api/show of qwen3:4b, its trained context given.
std::string qwen3_show(std::uint32_t trained) {
  return R"({"details":{"parameter_size":"4.0B","quantization_level":"Q4_K_M"},"model_info":{)"
         R"("general.architecture":"qwen3","general.parameter_count":4022468096,"qwen3.context_length":)" +
         std::to_string(trained) +
         R"(,"qwen3.block_count":36,"qwen3.attention.head_count":32,"qwen3.attention.head_count_kv":8,)"
         R"("qwen3.attention.key_length":128,"qwen3.attention.value_length":128,"qwen3.embedding_length":2560}})";
}

TEST(OllamaModelFacts, ShowAnswersAreReadByTheirArchitecture) {
  const auto qwen = ollama_facts_from_show(parsed(qwen3_show(40960)));
  ASSERT_TRUE(qwen);
  EXPECT_EQ(*qwen, (OllamaModelFacts{40960, 36, 8, 128, 128, 4022468096ull, 4.85}));

  // No key length: the width shared by the heads; a per-layer list of key
  // and value heads: the largest; no parameter count: the details' size.
  const auto gemma = ollama_facts_from_show(parsed(
      R"({"details":{"parameter_size":"770M","quantization_level":"F16"},"model_info":{"general.architecture":"gemma3",)"
      R"("gemma3.context_length":32768,"gemma3.block_count":18,"gemma3.attention.head_count":4,)"
      R"("gemma3.attention.head_count_kv":[1,1,2],"gemma3.embedding_length":1024}})"));
  ASSERT_TRUE(gemma);
  EXPECT_EQ(*gemma, (OllamaModelFacts{32768, 18, 2, 256, 256, 770000000ull, 16.0}));

  // An answer with no model info tells nothing; one without an
  // architecture tells no shape.
  EXPECT_FALSE(ollama_facts_from_show(parsed(R"({"details":{}})")));
  const auto bare = ollama_facts_from_show(parsed(R"({"model_info":{"general.parameter_count":5}})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->block_count, 0u);
  EXPECT_EQ(bare->trained_context, 0u);
}

TEST(OllamaModelFacts, TheChosenWindowFitsTheMachineAndNeverPassesTheTrainedContext) {
  const OllamaModelFacts qwen = *ollama_facts_from_show(parsed(qwen3_show(40960)));
  // 144 KiB of keys and values per token beside 2.4 GB of weights; half of
  // the rest for the cache, as a step of 4K to 32K.
  struct Row {
    const char* what;
    OllamaModelFacts facts;
    std::uint64_t memory;
    std::uint32_t window;
  };
  OllamaModelFacts trained_24k = qwen;
  trained_24k.trained_context = 24576;
  OllamaModelFacts trained_2k = qwen;
  trained_2k.trained_context = 2048;
  const Row rows[] = {
      {"23 GiB", qwen, 23 * kGiB, 32768},
      {"8 GiB", qwen, 8 * kGiB, 16384},
      {"4 GiB", qwen, 4 * kGiB, 4096},
      {"smaller than the weights", qwen, 2 * kGiB, 4096},
      {"trained at 24K", trained_24k, 23 * kGiB, 24576},
      {"trained below Ollama's smallest window", trained_2k, 23 * kGiB, 4096},
      {"no shape", OllamaModelFacts{}, 23 * kGiB, 8192},
      {"no shape, trained at 6K", OllamaModelFacts{6144}, 23 * kGiB, 6144},
  };
  for (const Row& row : rows) EXPECT_EQ(ollama_chosen_window(row.facts, row.memory), row.window) << row.what;
}

TEST(EndpointFigures, PropsAndModelListsGiveTheServedWindow) {
  EXPECT_EQ(window_from_props(parsed(R"({"default_generation_settings":{"n_ctx":8192},"n_ctx":4096})")), 8192u);
  EXPECT_EQ(window_from_props(parsed(R"({"n_ctx":4096})")), 4096u);
  EXPECT_EQ(window_from_props(parsed(R"({"default_generation_settings":{"n_ctx":256}})")), std::nullopt);
  EXPECT_EQ(window_from_props(parsed(R"([1])")), std::nullopt);

  const json::Value list = parsed(
      R"({"data":[{"id":"a","max_model_len":32768},{"id":" b ","context_length":16384,"max_context_length":131072},)"
      R"({"id":"c","meta":{"n_ctx":8192,"n_ctx_train":131072}},{"id":"d","max_context_length":65536},)"
      R"({"id":"e","loaded_context_length":4096,"max_context_length":65536},{"id":"f","meta":{"n_ctx_train":8192}}]})");
  struct Row {
    const char* model;
    std::optional<std::uint32_t> window;
  };
  for (const Row& row : {Row{"a", 32768}, Row{"b", 16384}, Row{"c", 8192}, Row{"d", 65536}, Row{"e", 4096},
                         Row{"f", std::nullopt}, Row{"missing", std::nullopt}})
    EXPECT_EQ(window_from_models(list, row.model), row.window) << row.model;

  const auto props_of = [](std::string base) {
    OpenAiEndpoint endpoint;
    endpoint.base_url = std::move(base);
    return openai_props_url(endpoint);
  };
  EXPECT_EQ(props_of("http://h:8080/v1"), "http://h:8080/props");
  EXPECT_EQ(props_of("http://h:8080"), "http://h:8080/props");
  EXPECT_EQ(props_of("https://h/llm/v1"), "https://h/llm/props");
}

class EndpointWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string()).unset("MVD_PRIVACY_FILE");
    clear_model_windows_for_tests();
    clear_role_contexts_for_tests();
    peer.set_handler([this](const PeerRequest& request) {
      std::lock_guard lock(mutex);
      if (const auto it = answers.find(request.path()); it != answers.end()) return it->second;
      return PeerReply::json(R"({"error":"not found"})", 404);
    });
  }
  void TearDown() override {
    clear_model_windows_for_tests();
    clear_role_contexts_for_tests();
  }
  void answer(const std::string& path, PeerReply reply) {
    std::lock_guard lock(mutex);
    answers[path] = std::move(reply);
  }
  RuntimeStore view(std::string base_url, const char* key = "sk-window-key-123") const {
    return RuntimeStore::make("openai-compatible", "", "m", std::move(base_url),
                              platform::SecretText(key));
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : peer.requests()) out.push_back(r.method + " " + r.path());
    return out;
  }

  test::TempDir dir;
  test::ScopedEnv env;
  std::mutex mutex;
  std::map<std::string, PeerReply> answers;
  test::ScriptedHttpPeer peer;
};

TEST_F(EndpointWindow, TheServersFigureIsAskedOnceAndOnlyOfTheEndpoint) {
  answer("/props", PeerReply::json(R"({"default_generation_settings":{"n_ctx":8192}})"));
  const auto first = role_model_window(view(peer.base_url() + "/v1"), "m", nullptr);
  ASSERT_TRUE(first.ok()) << first.message();
  EXPECT_EQ(*first, (ModelWindow{8192, WindowSource::announced}));
  EXPECT_EQ(paths(), std::vector<std::string>{"GET /props"});
  // The key goes to the endpoint's own host, as with its chats.
  EXPECT_EQ(peer.requests()[0].header("Authorization"), "Bearer sk-window-key-123");
  // The turns now count against it.
  EXPECT_EQ(active_context_for_model("m"), 8192u);

  // Asked once: the next turns read what it said, a configured size too.
  role_context_save("m", 32768);
  EXPECT_EQ(*role_model_window(view(peer.base_url() + "/v1"), " m ", nullptr),
            (ModelWindow{8192, WindowSource::announced}));
  EXPECT_EQ(peer.request_count(), 1u);
  // Another model of the endpoint is asked for its own.
  answer("/v1/models", PeerReply::json(R"({"data":[{"id":"other","max_model_len":16384}]})"));
  EXPECT_EQ(role_model_window(view(peer.base_url() + "/v1"), "other", nullptr)->tokens, 8192u);
  answer("/props", PeerReply::json(R"({"error":"not found"})", 404));
  clear_model_windows_for_tests();
  EXPECT_EQ(*role_model_window(view(peer.base_url() + "/v1"), "other", nullptr),
            (ModelWindow{16384, WindowSource::announced}));
}

TEST_F(EndpointWindow, WithoutAFigureTheConfiguredSizeStandsElseTheRefusalHasItsCode) {
  // A forwarding server that answers only its /v1 routes, naming no window.
  answer("/v1/models", PeerReply::json(R"({"data":[{"id":"m","object":"model"}]})"));
  const auto refused = role_model_window(view(peer.base_url() + "/v1"), "m", nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(),
            "Le runtime ne fournit pas la fenêtre de contexte effective. Le tour Agent n'est pas envoyé.");
  EXPECT_EQ(refused.error().code, "window_unknown");
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /props", "GET /v1/models"}));
  EXPECT_FALSE(active_context_for_model("m"));

  // The size the user sets is the window, from the next turn on, without
  // asking the server again.
  role_context_save("m", 12288);
  EXPECT_EQ(*role_model_window(view(peer.base_url() + "/v1"), "m", nullptr),
            (ModelWindow{12288, WindowSource::configured}));
  EXPECT_EQ(peer.request_count(), 2u);
  EXPECT_EQ(active_context_for_model("m"), 12288u);
}

TEST_F(EndpointWindow, AServerThatCannotBeReachedSaysSoAndIsAskedAgain) {
  // A port where nothing listens any more.
  std::string gone;
  {
    test::ScriptedHttpPeer closed;
    gone = closed.base_url();
  }
  const auto failed = role_model_window(view(gone + "/v1"), "m", nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().code, "window_unknown") << failed.message();
  EXPECT_EQ(failed.message().find("sk-window-key-123"), std::string::npos);

  // A blank base URL, and local-only mode with a remote endpoint, ask nothing.
  EXPECT_EQ(role_model_window(view(""), "m", nullptr).message(), "Configuration requise");
  ASSERT_TRUE(privacy_set(true).ok());
  EXPECT_EQ(role_model_window(view("http://192.0.2.10:8080/v1"), "m", nullptr).message(),
            "Mode local uniquement : un fournisseur distant est interdit.");
  EXPECT_EQ(peer.request_count(), 0u);

  // A server that hangs up before it answers was not reached either: the
  // next turn asks it again and gets its figure.
  ASSERT_TRUE(privacy_set(false).ok());
  answer("/props", PeerReply::close());
  answer("/v1/models", PeerReply::close());
  const auto hung_up = role_model_window(view(peer.base_url() + "/v1"), "m", nullptr);
  ASSERT_FALSE(hung_up.ok());
  EXPECT_NE(hung_up.error().code, "window_unknown") << hung_up.message();
  answer("/props", PeerReply::json(R"({"default_generation_settings":{"n_ctx":8192}})"));
  const auto asked_again = role_model_window(view(peer.base_url() + "/v1"), "m", nullptr);
  ASSERT_TRUE(asked_again.ok()) << asked_again.message();
  EXPECT_EQ(*asked_again, (ModelWindow{8192, WindowSource::announced}));
}

}  // namespace
}  // namespace mvd
