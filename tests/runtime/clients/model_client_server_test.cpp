// The OpenAI-compatible client against the real llama-server with the tiny
// model, started through the launcher: a chat that offers a forced tool
// with the server's extensions is answered and logged, and the model list
// names what the server serves.
#include <gtest/gtest.h>

#include "support/dev_dependency.hpp"
#include "app/task_control.hpp"
#include "runtime/launch_fixture.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/clients/generation_monitor.hpp"
#include "runtime/clients/openai_client.hpp"
#include "support/eventually.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Sends one short chat with a forced tool to a launched server, then checks the reply, the lines
// the chat left in the generation log and the model list of the same endpoint. The launch gives
// the endpoint, which is checked once and then used for both the chat and the listing. Without the
// real server the tests are skipped. TearDown waits until no generation monitor runs before the
// base fixture goes away.
class ModelClientServer : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  }
  void TearDown() override {
    EXPECT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }, 5s));
    test::LaunchTest::TearDown();
  }
};

TEST_F(ModelClientServer, AForcedToolChatWithTheExtensionsIsAnsweredAndLogged) {
  auto endpoint = launch();
  ASSERT_TRUE(endpoint.ok()) << endpoint.message();
  auto checked = openai_compatible_chat_endpoint(*endpoint, "tiny", std::nullopt);
  ASSERT_TRUE(checked.ok());
  const OpenAiChatTarget target{*checked, {}, true, ReasoningControl::enable_thinking};

  RuntimeChatRequest request;
  request.model = "tiny";
  request.messages = {{"system", "Réponds en français.", std::nullopt, std::nullopt, std::nullopt},
                      {"user", "Lis le fichier a.txt", std::nullopt, std::nullopt, std::nullopt}};
  request.tools = json::parse(R"([{"type":"function","function":{"name":"read_file","description":"Lit un fichier",)"
                              R"("parameters":{"type":"object","properties":{"path":{"type":"string"}},)"
                              R"("required":["path"]}}},{"type":"function","function":{"name":"list_dir"}}])")
                      .value();
  // Two tools are offered, but the log below expects tools=1: forcing one leaves only that one in
  // the request.
  request.forced_tool = "read_file";
  request.cache_prompt = true;
  request.reasoning = NativeReasoning::disabled();
  request.max_output_tokens = 16;
  request.temperature = 0.0f;
  request.num_ctx = 2048;
  TaskControl control;
  auto answer = openai_compatible_chat(request, 300s, target, &control);
  ASSERT_TRUE(answer.ok()) << answer.message();
  ASSERT_NE(answer->get("message"), nullptr) << json::to_compact(*answer);
  EXPECT_EQ(*answer->get("message")->get_string("role"), "assistant");
  // The 16 output tokens asked for above become 64 in the request; the log line shows the same
  // figure.
  EXPECT_EQ(*answer->get("mvd_request_max_tokens"), json::Value(64));
  EXPECT_NE(answer->get("usage"), nullptr) << json::to_compact(*answer);

  const std::string log = test::read_file(data / "runtime-generation.log");
  EXPECT_NE(log.find(" prepared pid="), std::string::npos) << log;
  // chars counts characters, not bytes: each message has 20, which makes 40, while their UTF-8
  // bytes would be 42 because of the two accented letters.
  EXPECT_NE(log.find(" phase=available host_stop=false global_stop=false messages=2 chars=40 tools=1 max_tokens=64"
                     " temperature=0.0 cache_prompt=true thinking=false cancelled=false stream=false"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" request pid="), std::string::npos) << log;
  EXPECT_NE(log.find(" end outcome=complete read=done cancelled=false"), std::string::npos) << log;

  auto models = openai_compatible_models(*checked, 30s);
  ASSERT_TRUE(models.ok()) << models.message();
  ASSERT_FALSE(models->empty());
  // A substring is enough, since the server may list the model under a longer name.
  EXPECT_NE(models->front().find("tiny"), std::string::npos) << models->front();
}

}  // namespace
}  // namespace mvd
