// Token counts against the real llama-server and the tiny model: through
// mvd-ipc the counts equal the server's own /tokenize answers, an empty
// batch is measured, and once the server stops every count is an estimate;
// in process, a chat prompt's count is the templated text counted by hand,
// and compaction sizes its window with that count.
#include <httplib.h>

#include "models/capability/capability_cache.hpp"
#include "orchestrator/context_compaction.hpp"
#include "orchestrator/context_tokens.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/launch_fixture.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/dev_dependency.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

using test::PeerReply;

// The helpers below ask the server directly over HTTP, which gives each test a count that does not
// pass through the code under test.
class TokenCountsServer : public test::LaunchTest {
 protected:
  void SetUp() override {
    test::LaunchTest::SetUp();
    // Runs after the base set-up. The expected counts come from the server's own replies, so
    // without a real one there is nothing to compare with and the test is skipped.
    if (!use_real_server()) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  }

  static std::uint16_t port_of(std::string endpoint) {
    endpoint = endpoint.substr(std::string("http://127.0.0.1:").size());
    return static_cast<std::uint16_t>(std::stoi(endpoint.substr(0, endpoint.find('/'))));
  }
  // The server's own answer to POST path with body.
  static json::Value post(std::uint16_t port, const std::string& path, const json::Value& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto res = client.Post(path, json::to_compact(body), "application/json");
    // A failed connection, a status other than 200 and an unparsable body all end as a null value,
    // so callers notice a failure by the key they miss.
    if (!res || res->status != 200) return json::Value();
    auto doc = json::parse(res->body);
    return doc.ok() ? std::move(doc).value() : json::Value();
  }
  // Counts text alone: add_special is false, so the server adds no special tokens of its own. A
  // missing token array gives 999999 rather than 0, because 0 is a believable count for the empty
  // text and would hide the failure.
  static std::uint64_t tokenize(std::uint16_t port, const std::string& text) {
    const auto answer = post(port, "/tokenize", json::Object{{"content", text}, {"add_special", false}});
    const json::Value* tokens = answer.get("tokens");
    return tokens && tokens->is_array() ? tokens->as_array().size() : 999999;
  }
};

TEST_F(TokenCountsServer, CountsThroughTheToolEqualTheServersOwnAndFallBackOnceItStops) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const auto ask = [&](const std::string& cmd, const json::Value& args) {
    const auto line = json::to_compact(json::Object{{"id", 1}, {"cmd", cmd}, {"args", args}});
    return tool.ask(line, 90000).value_or("<no answer>");
  };
  // The start command answers with a null value, so the port has to be read from the status
  // command afterwards.
  ASSERT_EQ(ask("local_model_start", json::Object{{"modelFile", model}}), R"({"id":1,"ok":true,"value":null})");
  const auto status = json::parse(ask("local_runtime_status", json::Object{}));
  ASSERT_TRUE(status.ok());
  const std::string endpoint = *status->get("value")->get_string("endpoint");
  const auto port = port_of(endpoint);

  // The mix covers an empty text, repetition, multi-byte characters, a long run and control
  // characters that must survive JSON escaping in both directions.
  const std::vector<std::string> texts = {"Bonjour le monde", "", "bonjour bonjour bonjour", "é à ç ô",
                                          std::string(3000, 'b'), "Salut\n\ttoi"};
  json::Array sent;
  std::string expected = R"({"id":1,"ok":true,"value":{"counts":[)";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    sent.push_back(texts[i]);
    // The comma goes before every count but the first. Counts are appended in the order of the
    // texts, so the string comparison below also checks that order.
    expected += (i ? "," : "") + std::to_string(tokenize(port, texts[i]));
  }
  expected += R"(],"measured":true}})";
  EXPECT_EQ(ask("context_token_counts", json::Object{{"model", model}, {"texts", sent}}), expected);
  // Spaces around the model path must still lead to the same running server.
  EXPECT_EQ(ask("context_token_counts", json::Object{{"model", " " + model + " "}, {"texts", sent}}), expected);
  // Nothing is counted here, yet measured is true; the same request after the stop gives false.
  // The flag follows the server, not the batch.
  EXPECT_EQ(ask("context_token_counts", json::Object{{"model", model}, {"texts", json::Array{}}}),
            R"({"id":1,"ok":true,"value":{"counts":[],"measured":true}})");
  // The 203 texts are all empty, so it is their number that gets the batch refused, not their
  // length.
  EXPECT_EQ(ask("context_token_counts", json::Object{{"model", model}, {"texts", json::Array(203, "")}}),
            R"({"id":1,"ok":false,"error":"Lot de comptage trop volumineux"})");
  const auto mistyped = ask("context_token_counts", json::Object{{"model", model}, {"texts", "abc"}});
  EXPECT_NE(mistyped.find("invalid args `texts` for command `context_token_counts`"), std::string::npos) << mistyped;

  // The tool process stays the same and only the model stops, so the next answers show the switch
  // from measured counts to estimates.
  ASSERT_EQ(ask("local_model_stop", json::Object{{"modelFile", model}}), R"({"id":1,"ok":true,"value":null})");
  std::string estimates = R"({"id":1,"ok":true,"value":{"counts":[)";
  for (std::size_t i = 0; i < texts.size(); ++i)
    estimates += (i ? "," : "") + std::to_string(estimate_text_tokens(std::string_view(texts[i])));
  estimates += R"(],"measured":false}})";
  EXPECT_EQ(ask("context_token_counts", json::Object{{"model", model}, {"texts", sent}}), estimates);
  EXPECT_EQ(ask("context_token_counts", json::Object{{"model", model}, {"texts", json::Array{}}}),
            R"({"id":1,"ok":true,"value":{"counts":[],"measured":false}})");
}

TEST_F(TokenCountsServer, AChatPromptIsTheTemplatedTextCounted) {
  const auto endpoint = launch();
  ASSERT_TRUE(endpoint.ok()) << endpoint.message();
  const auto port = port_of(*endpoint);
  const std::string system = "Tu es un assistant.";
  const std::string user = "Résume : bonjour bonjour.";
  // Messages and options must describe the same prompt that measure_chat_prompt_tokens builds,
  // since the two counts are compared for equality.
  const auto templated =
      post(port, "/apply-template",
           json::Object{{"messages", json::Array{json::Object{{"role", "system"}, {"content", system}},
                                                 json::Object{{"role", "user"}, {"content", user}}}},
                        {"add_generation_prompt", true},
                        {"chat_template_kwargs", json::Object{{"enable_thinking", false}}}});
  const std::string* prompt = templated.get_string("prompt");
  ASSERT_NE(prompt, nullptr) << json::to_compact(templated);
  EXPECT_NE(prompt->find(user), std::string::npos) << *prompt;
  const auto by_hand = tokenize(port, *prompt);
  // The template must add tokens of its own; otherwise the equalities below would also hold for a
  // count of the bare texts.
  EXPECT_GT(by_hand, tokenize(port, system + user));
  EXPECT_EQ(measure_chat_prompt_tokens(model, system, user), by_hand);
  EXPECT_EQ(measure_chat_prompt_tokens(model + "  ", system, user), by_hand);
}

TEST_F(TokenCountsServer, CompactionFitsTheMeasuredPromptNotTheEstimate) {
  const auto endpoint = launch();
  ASSERT_TRUE(endpoint.ok()) << endpoint.message();
  const auto port = port_of(*endpoint);
  // The chat goes to the stand-in; the local server only counts.
  test::ScriptedHttpPeer peer;
  // Cleared before the capability cache path is computed and the files are used, so that no path
  // set earlier in these variables decides which ones are read.
  env.unset("MVD_RUNTIME_SELECTION_FILE").unset("MVD_MODEL_CAPABILITY_CACHE").unset("MVD_PRIVACY_FILE");
  test::write_file(data / "runtime-selection.json",
                   R"({"runtime_id":"openai-compatible","base_url":")" + peer.base_url() +
                       R"(","front_role":{"runtime_id":"openai-compatible","model_id":"x"}})");
  // Recorded under the peer's address and the model that the request names. The peer must see
  // exactly one request in the whole test, which leaves no room for a capability probe.
  ASSERT_TRUE(record_capability_outcome(model_capability_cache_path(),
                                        RuntimeStore::make("openai-compatible", "", "", peer.base_url(), std::nullopt),
                                        model, {"", true, false, false, false, false, true, false, false})
                  .ok());

  // Must match the messages in the request below in role, text and order, or the prompt measured
  // here is not the one compaction sizes.
  const std::vector<FrontConversationMessage> messages = {{"user", "Bonjour bonjour"}, {"assistant", "bonjour"}};
  const std::string user = compaction_user_prompt("", "", messages);
  const auto templated = post(
      port, "/apply-template",
      json::Object{{"messages", json::Array{json::Object{{"role", "system"}, {"content", compaction_system_prompt()}},
                                            json::Object{{"role", "user"}, {"content", user}}}},
                   {"add_generation_prompt", true},
                   {"chat_template_kwargs", json::Object{{"enable_thinking", false}}}});
  ASSERT_NE(templated.get_string("prompt"), nullptr);
  const std::uint64_t measured = tokenize(port, *templated.get_string("prompt"));
  const std::uint64_t estimate = estimate_text_tokens(compaction_system_prompt()) + estimate_text_tokens(user) + 256;
  // If both figures were equal, the window limits below could not tell which one compaction uses.
  ASSERT_NE(measured, estimate);

  const auto request = [&](std::uint64_t num_ctx) {
    return json::Value(json::Object{
        {"model", model},
        {"num_ctx", num_ctx},
        {"messages", json::Array{json::Object{{"role", "user"}, {"content", "Bonjour bonjour"}},
                                 json::Object{{"role", "assistant"}, {"content", "bonjour"}}}}});
  };
  // One token short of the limit: with a measured prompt of 300, a window of 1323 is refused and
  // 1324 is accepted.
  EXPECT_EQ(context_compact(request(measured + 1023)).message(),
            "Compactage trop volumineux pour cette fenêtre. Historique conservé ; réduisez le lot ou augmentez le "
            "contexte.");
  // The refusal comes before any chat is sent, and the peer has no reply queued at this point.
  EXPECT_EQ(peer.request_count(), 0u);
  // The message content is itself a JSON document inside a string, hence the escaped quotes.
  peer.push(PeerReply::json(
      R"({"choices":[{"message":{"role":"assistant","content":"{\"summary\":\"s\",\"key_facts\":[],\"open_threads\":[]}"}}]})"));
  const auto out = context_compact(request(measured + 1024));
  ASSERT_TRUE(out.ok()) << out.message();
  // source_messages is not in the model's reply; it is the number of messages in the request.
  EXPECT_EQ(*out, R"({"summary":"s","key_facts":[],"open_threads":[],"source_messages":2})");
  EXPECT_EQ(peer.request_count(), 1u);
}

}  // namespace
}  // namespace mvd
