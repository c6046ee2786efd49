// Role chats through the one dispatch: the Ollama route at its fixed
// address, a configured OpenAI-compatible endpoint (the stand-in), and the
// managed llama-server with the tiny model, started on demand. What the
// selection says, local-only mode and cancellation decide the route.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/tasks/task_registry.hpp"
#include "app/privacy.hpp"
#include "runtime/launch_fixture.hpp"
#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/residency.hpp"
#include "runtime/clients/role_chat.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/stop_servers.hpp"
#include "support/dev_dependency.hpp"
#include "support/eventually.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Eight tokens at temperature 0 keep the exchanges with the real model short and steady. Tests
// that need a longer run raise the limit themselves.
RuntimeChatRequest hello(std::string model) {
  RuntimeChatRequest request;
  request.model = std::move(model);
  request.messages = {{"user", "Bonjour", std::nullopt, std::nullopt, std::nullopt}};
  request.max_output_tokens = 8;
  request.temperature = 0.0f;
  return request;
}

// Builds a selection directly, so a test can call the dispatch without a selection file. The key
// stays unset until a test assigns one.
RuntimeStore store_of(std::string_view runtime, std::string base_url = "") {
  return RuntimeStore::make(std::string(runtime), "m", "m", std::move(base_url), std::nullopt);
}

// The marker separates a missing message or content from an empty one, which a tiny model may well
// give.
std::string content_of(const json::Value& answer) {
  const json::Value* message = answer.get("message");
  const std::string* content = message ? message->get_string("content") : nullptr;
  return content ? *content : "<no content>";
}

class RoleChat : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // Both variables are cleared so that the files under data decide. The resident role is shared
    // by the whole process and is emptied to keep one test's role out of the next.
    env.unset("MVD_RUNTIME_SELECTION_FILE").unset("MVD_PRIVACY_FILE");
    set_current_resident_role("");
  }
  void select(const std::string& json) { test::write_file(data / "runtime-selection.json", json); }
  // Each test gets a new fixture object and with it a new peer, so the request counts start at
  // zero.
  std::unique_ptr<test::ScriptedHttpPeer> openai = test::start_openai_peer();
};

TEST_F(RoleChat, SelectionAndRoleDecideBeforeAnythingIsSent) {
  // A stored runtime id is compared exactly.
  select(R"({"runtime_id":"Ollama","front_role":{"runtime_id":"Ollama","model_id":"m"}})");
  auto answer = runtime_chat_for_role(hello("m"), "front", nullptr);
  EXPECT_EQ(answer.message(), "Runtime indisponible");

  // An unbound vision role is refused and the current role stays.
  const std::string front = R"({"runtime_id":"openai-compatible","base_url":")" + openai->base_url() +
                            R"(","front_role":{"runtime_id":"openai-compatible","model_id":"m"}})";
  select(front);
  // A known role is set first; otherwise the refusal below could not be told from a role that was
  // never noted.
  set_current_resident_role("agent");
  answer = runtime_chat_for_role(hello("m"), "vision", nullptr);
  EXPECT_EQ(answer.message(), "Vision : non configuré");
  EXPECT_EQ(current_resident_role(), "agent");
  EXPECT_EQ(openai->request_count(), 0u);

  // "Vision" is no vision role: it is served as front, and noted as given.
  answer = runtime_chat_for_role(hello("model-v"), "Vision", nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  // The role is noted as soon as a chat is served, spelled as the caller gave it, even though the
  // route taken was that of front.
  EXPECT_EQ(current_resident_role(), "Vision");
  // An empty fast binding goes to the front runtime with the request's model.
  answer = runtime_chat_for_role(hello("model-f"), "fast", nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  const auto seen = openai->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(seen[i].path(), "/v1/chat/completions");
  // The binding names model m, but the bodies carry model-v and model-f: the route comes from the
  // selection, the model from the request.
  EXPECT_NE(seen[0].body.find(R"("model":"model-v")"), std::string::npos) << seen[0].body;
  EXPECT_NE(seen[1].body.find(R"("model":"model-f")"), std::string::npos) << seen[1].body;
}

TEST_F(RoleChat, AnOpenAiEndpointNeedsABaseAndNeverShowsTheKey) {
  // A missing base and one that is not HTTP give the same message, and the count below shows that
  // neither led to a request.
  EXPECT_EQ(runtime_chat_dispatch(hello("m"), store_of("openai-compatible"), "front", nullptr).message(),
            "Configuration requise");
  EXPECT_EQ(runtime_chat_dispatch(hello("m"), store_of("openai-compatible", "ftp://127.0.0.1"), "front", nullptr)
                .message(),
            "Configuration requise");
  EXPECT_EQ(openai->request_count(), 0u);

  RuntimeStore keyed = store_of("openai-compatible", openai->base_url());
  keyed.api_key = platform::SecretText("sk-test-4242");
  // The server repeats the key in plain text, which is the case where an error message could carry
  // it to the user.
  openai->push(test::PeerReply::text("bad key sk-test-4242 refused", 401));
  auto answer = runtime_chat_dispatch(hello("m"), keyed, "front", nullptr);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.message().find("sk-test-4242"), std::string::npos) << answer.message();
  // Finding the marker matters as well: the check before it would also pass if the server's text
  // had been thrown away.
  EXPECT_NE(answer.message().find("bad key [redacted] refused"), std::string::npos) << answer.message();
  ASSERT_EQ(openai->request_count(), 1u);
  EXPECT_EQ(openai->requests()[0].header("Authorization"), "Bearer sk-test-4242");

  // Local-only mode: a remote endpoint is refused before any connection,
  // and so is a runtime id nobody knows.
  ASSERT_TRUE(privacy_set(true).ok());
  constexpr std::string_view kLocalOnly = "Mode local uniquement : un fournisseur distant est interdit.";
  // The address belongs to a range reserved for documentation, so no real host is behind it even
  // if a connection were tried.
  EXPECT_EQ(runtime_chat_dispatch(hello("m"), store_of("openai-compatible", "http://192.0.2.1:9"), "front", nullptr)
                .message(),
            kLocalOnly);
  EXPECT_EQ(runtime_chat_dispatch(hello("m"), store_of("Ollama"), "front", nullptr).message(), kLocalOnly);
  // The loopback stand-in is local and still served.
  EXPECT_TRUE(runtime_chat_dispatch(hello("m"), store_of("openai-compatible", openai->base_url()), "front", nullptr).ok());
  // One request is the refused key above, the other the loopback chat. The two local-only refusals
  // added none.
  EXPECT_EQ(openai->request_count(), 2u);
}

TEST_F(RoleChat, OllamaIsAlwaysTheLocalServer) {
  std::string why;
  auto ollama = test::start_ollama_peer(&why);
  // The peer must hold Ollama's fixed address. Where it cannot be started, the test is skipped
  // with the reason instead of failing.
  if (!ollama) GTEST_SKIP() << why;
  // The base URL of another endpoint is not Ollama's address.
  RuntimeChatRequest request = hello("llama3");
  // The limit of 200 is chosen to differ from the 1024 expected in the body, so a limit passed
  // through would be noticed.
  request.max_output_tokens = 200;
  request.num_ctx = 4096;
  auto answer = runtime_chat_dispatch(request, store_of("ollama", openai->base_url()), "front", nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(openai->request_count(), 0u);
  ASSERT_EQ(ollama->request_count(), 1u);
  EXPECT_EQ(ollama->requests()[0].path(), "/api/chat");
  // The caller's budget does not reach Ollama.
  EXPECT_NE(ollama->requests()[0].body.find(R"("num_predict":1024)"), std::string::npos) << ollama->requests()[0].body;

  // A control already cancelled ends before the body is built: even an
  // empty model gives the stop word.
  auto cancelled = std::make_shared<TaskControl>();
  cancelled->cancel();
  EXPECT_EQ(runtime_chat_dispatch(hello(""), store_of("ollama"), "front", cancelled).message(), "cancelled");
  EXPECT_EQ(ollama->request_count(), 1u);

  ASSERT_TRUE(privacy_set(true).ok());
  // The stored base plays no part in the route, yet local-only mode still judges it and refuses a
  // remote one. A blank base counts as none, so the next chat is served.
  EXPECT_EQ(runtime_chat_dispatch(hello("llama3"), store_of("ollama", "http://192.0.2.1:9"), "front", nullptr).message(),
            "Mode local uniquement : un fournisseur distant est interdit.");
  EXPECT_TRUE(runtime_chat_dispatch(hello("llama3"), store_of("ollama", " "), "front", nullptr).ok());
  // Only the first and the last chat arrived; the cancelled and the refused one sent nothing.
  EXPECT_EQ(ollama->request_count(), 2u);
}

class RoleChatLocal : public test::LaunchTest {
 protected:
  // Without the real server the set-up stops here and the test body does not run. Googletest still
  // calls TearDown, which therefore has to work with no task and no server started.
  void SetUp() override {
    test::LaunchTest::SetUp();
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
    env.unset("MVD_RUNTIME_SELECTION_FILE").unset("MVD_PRIVACY_FILE");
    test::write_file(data / "runtime-selection.json",
                     R"({"runtime_id":"mvd-local-gguf","front_role":{"runtime_id":"mvd-local-gguf","model_id":")" +
                         model + R"("}})");
  }
  void TearDown() override {
    (void)runtime_task_finish("req-local");
    (void)stop_model_process(model, true);
    // The base cleans up last, after the task is finished and the server that uses the model is
    // stopped.
    test::LaunchTest::TearDown();
  }
};

TEST_F(RoleChatLocal, StartsTheServerAnswersAndLeavesItRunning) {
  // Must hold before the chat, or the server found alive afterwards would not prove a start on
  // demand.
  ASSERT_FALSE(model_process_alive(model));
  auto answer = runtime_chat_for_role(hello(model), "front", nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_NE(content_of(*answer), "<no content>") << json::to_compact(*answer);
  EXPECT_TRUE(model_process_alive(model));
  // Being in use and being alive are separate: the chat gives up its use when it ends, while the
  // process stays for the next one. One launched line shows that a single start was enough.
  EXPECT_FALSE(model_in_use(model));
  EXPECT_EQ(test::count_lines_with(startup_log(), " launched "), 1u) << startup_log();
}

TEST_F(RoleChatLocal, ACancelThroughTheRegistryEndsTheExchangeAndFreesTheModel) {
  ASSERT_EQ(runtime_task_prepare("req-local", "task-1").outcome, "running");
  // The chat holds the same control the registry knows under this id, so a cancel by id reaches
  // the exchange without a direct link to it.
  const TaskControlPtr control = task_control_handle("req-local");
  ASSERT_NE(control, nullptr);
  RuntimeChatRequest request = hello(model);
  // A long answer keeps the model busy, so the cancel meets a running exchange rather than a
  // finished one.
  request.max_output_tokens = 2000;
  request.num_ctx = 4096;
  std::atomic<bool> done{false};
  Result<json::Value> answer = Error("not run");
  std::thread chat([&] {
    answer = runtime_chat_for_role(request, "front", control);
    done = true;
  });
  // Watching done as well ends the wait early if the chat fails at once. The long limit leaves
  // room for starting the server and loading the model.
  const bool busy = test::eventually([&] { return done || model_in_use(model); }, 120s);
  // Read before the cancel, since the model is free again afterwards. It separates a cancelled
  // exchange from one that ended too soon.
  const bool in_use_during = model_in_use(model);
  (void)runtime_task_cancel("req-local");
  // The join comes before the first ASSERT, which could otherwise leave the test with a joinable
  // thread, and before answer is read, which the thread writes without a lock.
  chat.join();
  ASSERT_TRUE(busy);
  EXPECT_TRUE(in_use_during) << "the exchange ended before it was seen";
  EXPECT_EQ(answer.message(), "cancelled");
  EXPECT_FALSE(model_in_use(model));
  // The cancel ends the exchange and not the server: the model is free, the process still runs.
  EXPECT_TRUE(model_process_alive(model));
}

TEST_F(RoleChatLocal, TheRunningServerIsListedThroughTheTool) {
  test::LineProcess tool({MVD_IPC_TOOL});
  // A missing answer becomes a text that matches no expectation, so it fails as a plain
  // comparison.
  const auto ask = [&](const std::string& line) { return tool.ask(line, 90000).value_or("<no answer>"); };
  // The selection already names a model file, but the list stays empty until a server runs.
  EXPECT_EQ(ask(R"({"id":1,"cmd":"runtime_models_refresh"})"),
            R"({"id":1,"ok":true,"value":{"runtime_id":"mvd-local-gguf","state":"no_models","models":[],"detail":"","code":""}})");
  ASSERT_EQ(ask(R"({"id":2,"cmd":"local_model_start","args":{"modelFile":")" + model + R"("}})"),
            R"({"id":2,"ok":true,"value":null})");
  auto listed = json::parse(ask(R"({"id":3,"cmd":"runtime_models_refresh"})"));
  ASSERT_TRUE(listed.ok());
  const json::Value* value = listed->get("value");
  ASSERT_NE(value, nullptr) << json::to_compact(*listed);
  EXPECT_EQ(*value->get_string("state"), "available") << json::to_compact(*value);
  const json::Value* models = value->get("models");
  ASSERT_TRUE(models && models->is_array() && models->as_array().size() == 1) << json::to_compact(*value);
  // Only part of the name is compared, so the check does not depend on how the full entry is
  // written.
  EXPECT_NE(models->as_array()[0].as_string().find("tiny"), std::string::npos) << json::to_compact(*value);
  // The stop goes through the same tool process that started the server, so its record of the
  // instance is used for both.
  EXPECT_EQ(ask(R"({"id":4,"cmd":"local_model_stop","args":{"modelFile":")" + model + R"("}})"),
            R"({"id":4,"ok":true,"value":null})");
}

}  // namespace
}  // namespace mvd
