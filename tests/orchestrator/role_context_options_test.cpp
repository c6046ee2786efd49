// The sizes the composer's choice offers for a role's model, by the runtime
// the role is bound to: a model file's own sizes on the managed runtime, the
// server's fixed figure on an endpoint that announces one, the standard
// sizes with the configured one on an endpoint that says nothing, and on
// Ollama (that part holds the "ollama-port" lock) the sizes up to the
// model's trained context with the window the program sends.
#include <gtest/gtest.h>

#include "models/context/role_context_table.hpp"
#include "orchestrator/role_context_options.hpp"
#include "peers/model_peers.hpp"
#include "support/gguf_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using test::PeerReply;

std::vector<std::uint32_t> sizes_of(const RoleContextOptions& options) {
  std::vector<std::uint32_t> out;
  for (const auto& step : options.steps) out.push_back(step.tokens);
  return out;
}

class RoleContextOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "lad").string())
        .set("MVD_RUNTIME_SELECTION_FILE", (dir / "selection.json").string())
        .unset("MVD_PRIVACY_FILE");
  }
  void agent_on(const std::string& runtime, const std::string& model, const std::string& base_url = "") {
    test::write_file(dir / "selection.json", R"({"runtime_id":")" + runtime + R"(","base_url":")" + base_url +
                                                 R"(","agent_role":{"runtime_id":")" + runtime +
                                                 R"(","model_id":")" + model + R"("}})");
  }
  test::TempDir dir;
  test::ScopedEnv env;
};

TEST_F(RoleContextOptionsTest, EachRuntimeOffersWhatItsModelMayTake) {
  // A model file of the managed runtime: its own sizes (it declares 2K:
  // nothing larger), and no window while no server runs it.
  test::TinyModelSpec spec;
  const std::string file = test::write_tiny_llama_gguf(dir / "models" / "tiny.gguf", spec).string();
  agent_on("mvd-local-gguf", file);
  auto local = role_context_options("agent");
  ASSERT_TRUE(local.ok()) << local.message();
  EXPECT_EQ(sizes_of(*local), std::vector<std::uint32_t>{2048});
  EXPECT_EQ(local->window, 0u);
  EXPECT_FALSE(local->fixed);

  // An endpoint that announces its window: that figure, fixed.
  test::ScriptedAgentModel announcing;
  announcing.set_route("/props", R"({"default_generation_settings":{"n_ctx":8192}})");
  agent_on("openai-compatible", "m", announcing.base_url() + "/v1");
  auto fixed = role_context_options("agent");
  ASSERT_TRUE(fixed.ok()) << fixed.message();
  EXPECT_EQ(fixed->window, 8192u);
  EXPECT_EQ(fixed->window_source, "announced");
  EXPECT_TRUE(fixed->fixed);
  EXPECT_TRUE(fixed->steps.empty());

  // One that says nothing: the standard sizes, and the one the user sets.
  test::ScriptedAgentModel silent;
  agent_on("openai-compatible", "quiet", silent.base_url() + "/v1");
  auto open = role_context_options("agent");
  ASSERT_TRUE(open.ok()) << open.message();
  EXPECT_EQ(sizes_of(*open), (std::vector<std::uint32_t>{4096, 8192, 16384, 32768, 65536, 131072, 196608, 262144}));
  EXPECT_EQ(open->steps.front().label, "4K");
  EXPECT_EQ(open->window, 0u);
  EXPECT_EQ(open->window_source, "");
  role_context_save("quiet", 16384);
  auto chosen = role_context_options("agent");
  EXPECT_EQ(chosen->window, 16384u);
  EXPECT_EQ(chosen->window_source, "configured");
  EXPECT_FALSE(chosen->fixed);

  // No model: nothing to offer.
  agent_on("openai-compatible", " ", silent.base_url() + "/v1");
  EXPECT_TRUE(role_context_options("agent")->steps.empty());
}

// Holds the "ollama-port" lock.
TEST_F(RoleContextOptionsTest, OllamaOffersTheSizesUpToTheTrainedContext) {
  std::string why;
  auto peer = test::start_ollama_peer(&why);
  if (!peer) GTEST_SKIP() << why;
  peer->set_handler([](const test::PeerRequest& request) {
    if (request.path() == "/api/show")
      return PeerReply::json(R"({"details":{"quantization_level":"Q4_K_M"},"model_info":{"general.architecture":"qwen3",)"
                             R"("qwen3.context_length":24576}})");
    return test::ollama_default_reply(request);
  });
  agent_on("ollama", "qwen3:4b");
  auto options = role_context_options("agent");
  ASSERT_TRUE(options.ok()) << options.message();
  EXPECT_EQ(sizes_of(*options), (std::vector<std::uint32_t>{4096, 8192, 16384, 24576}));
  EXPECT_EQ(options->window_source, "chosen");
  // The shape unknown: 8K, within the trained context.
  EXPECT_EQ(options->window, 8192u);
  EXPECT_FALSE(options->fixed);
}

}  // namespace
}  // namespace mvd
