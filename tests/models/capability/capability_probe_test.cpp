// The capability probe against the scripted OpenAI-compatible stand-in: the
// five turns' bodies, the outcome of each way a model can fall short, what
// is recorded, a request that no server answered, and the readers of tool
// calls.
#include <gtest/gtest.h>

#include "models/capability/capability_probe.hpp"
#include "models/capability/probe_transport.hpp"
#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::PeerReply;

// The content goes through the JSON writer, so quotes, newlines or accents in it still give a
// valid body; an empty string stays an empty content member, which the empty-answer case relies
// on.
PeerReply says(const std::string& content) {
  json::Object message;
  message.set("role", json::Value("assistant"));
  message.set("content", json::Value(content));
  return PeerReply::json(R"({"choices":[{"index":0,"message":)" + json::to_compact(json::Value(std::move(message))) +
                         R"(,"finish_reason":"stop"}]})");
}

// The text is pasted in as it stands, so it must already be a JSON array, such as the one that
// call() builds. The message content is left empty, so nothing but the calls can count as an
// answer.
PeerReply calls(const std::string& calls_json) {
  return PeerReply::json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":"","tool_calls":)" +
                         calls_json + R"(},"finish_reason":"tool_calls"}]})");
}

// The arguments are pasted in as a JSON value, so arguments sent as a string need their own quotes
// and escapes. With an empty id the member is left out altogether, which makes the probe give the
// call an id of its own.
std::string call(const std::string& name, const std::string& arguments_json, const std::string& id = "") {
  return R"([{)" + (id.empty() ? std::string() : R"("id":")" + id + R"(",)") + R"("type":"function","function":{"name":")" +
         name + R"(","arguments":)" + arguments_json + "}}]";
}

// Encoded twice: parsing the reply gives the string {"token":"probe"}, and the arguments reader
// has to parse that string again to reach the object.
const std::string kToken = R"("{\"token\":\"probe\"}")";

// Returns the parsed value itself, so a caller that keeps a reference into the messages must first
// store the value in a named variable, as the first test does for each body it looks into.
json::Value body_of(const test::PeerRequest& r) { return json::parse(r.body).value(); }

// Each test gets its own directory, cache file and scripted server. Replies pushed to the server
// are used up in order, so a test scripts the probe by pushing one reply for each request it
// expects.
class CapabilityProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string()).unset("MVD_PRIVACY_FILE");
    fs::create_directories(dir / "data");
  }
  Result<CapabilityOutcome> probe() {
    return run_capability_probe(cache(), "probe-model", "front", view(), nullptr);
  }
  // The address is read from the current peer at each call, so a test that replaces the peer
  // probes the new one. The /v1 suffix comes back in the request path and in the recorded endpoint
  // fingerprint.
  RuntimeStore view() const {
    return RuntimeStore::make("openai-compatible", "", "", peer->base_url() + "/v1", std::nullopt);
  }
  fs::path cache() const { return dir / "cache.json"; }
  // Reads the file anew each time, so it shows what a probe left on disk and not what it returned.
  std::vector<CapabilityCacheEntry> recorded() const { return load_capability_cache(cache()).entries; }

  test::TempDir dir;
  test::ScopedEnv env;
  std::unique_ptr<test::ScriptedHttpPeer> peer = test::start_openai_peer();
};

TEST_F(CapabilityProbe, AModelThatPassesEveryTurnIsACodingAgentThatSeesRed) {
  // One reply for each turn: chat, forced call, continuation, close, picture. The first call has
  // no id and the second has one, so both ways of pairing a call with its answer are covered.
  peer->push(says("OK"));
  peer->push(calls(call("mvd_capability_probe", kToken)));
  peer->push(calls(call("mvd_capability_probe", kToken, "call-2")));
  peer->push(says("done"));
  peer->push(says("Red."));
  auto outcome = probe();
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(*outcome, (CapabilityOutcome{"", true, true, true, true, true, true, true, true}));

  const auto seen = peer->requests();
  // Stops here on a wrong count, because the checks below index up to the fifth request.
  ASSERT_EQ(seen.size(), 5u);
  // Byte lengths of the first message in each request. The three tool turns share the value 125
  // because the continuation and the close carry the same opening question as the forced call.
  const std::size_t prompt_sizes[] = {13, 125, 125, 125, 67};
  const unsigned max_tokens[] = {1024, 768, 768, 768, 1024};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].path(), "/v1/chat/completions");
    const auto body = body_of(seen[i]);
    EXPECT_EQ(*body.get("temperature"), json::Value(0.0));
    EXPECT_EQ(*body.get("max_tokens"), json::Value(max_tokens[i]));
    const auto& messages = body.get("messages")->as_array();  // body outlives it
    const json::Value* content = messages[0].get("content");
    // The picture turn's content is not a plain string, so it is written out as JSON instead of
    // being read as text.
    const std::string text = content->is_string() ? content->as_string() : json::to_compact(*content);
    if (i != 4) EXPECT_EQ(text.size(), prompt_sizes[i]) << text;
    // Tools are offered for the forced call and its continuation alone; the closing request has
    // none, since it expects prose.
    const bool tools = i == 1 || i == 2;
    EXPECT_EQ(body.get("tools") != nullptr, tools);
    if (tools)
      EXPECT_EQ(json::to_compact(*body.get("tool_choice")),
                R"({"function":{"name":"mvd_capability_probe"},"type":"function"})");
  }
  // The continuation repeats the first call under its made-up id, then asks again.
  const json::Value again_body = body_of(seen[2]);
  const auto& again = again_body.get("messages")->as_array();
  // Four messages: the question, the model's call, the answer to it and the next question. The
  // call and its answer must bear the same id.
  ASSERT_EQ(again.size(), 4u);
  EXPECT_EQ(*again[1].get("tool_calls")->as_array()[0].get_string("id"), "mvd-tool-1");
  EXPECT_EQ(*again[2].get_string("tool_call_id"), "mvd-tool-1");
  EXPECT_EQ(again[3].get_string("content")->size(), 127u);
  const json::Value closing_body = body_of(seen[3]);
  const auto& closing = closing_body.get("messages")->as_array();
  ASSERT_EQ(closing.size(), 6u);
  // The second call came with an id, so its answer uses that id and not a made-up one.
  EXPECT_EQ(*closing[4].get_string("tool_call_id"), "call-2");
  EXPECT_EQ(closing[5].get_string("content")->size(), 43u);
  // The image goes as an image part.
  EXPECT_NE(seen[4].body.find("data:image/png;base64,iVBORw0KGgo"), std::string::npos);

  const auto entries = recorded();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].endpoint_fingerprint, peer->base_url() + "/v1");
  EXPECT_EQ(entries[0].probe_version, 4u);
  // The lookup by runtime, endpoint and model must give back the very outcome that the probe
  // returned.
  EXPECT_EQ(*find_cached_capability(cache(), "openai-compatible", peer->base_url() + "/v1", "probe-model"), *outcome);
}

TEST_F(CapabilityProbe, EachShortfallHasItsReason) {
  struct Case {
    const char* what;
    std::vector<PeerReply> replies;
    CapabilityOutcome outcome;
    std::size_t requests;
  };
  // In the outcome, the first flag follows the chat turn, the next four the tool turns, and the
  // last the picture answer. A failed tool turn skips the remaining tool turns but not the
  // picture: prose for the forced call gives chat, call and picture, so 3 requests. A failed chat
  // ends the probe after 1. The token's value is not compared, as "x" passes. A 500 on the picture
  // turn only clears the last flag.
  const std::vector<Case> cases = {
      {"prose for the forced call", {says("OK"), says("Voici le jeton : probe"), says("It is red")},
       {"FORCED_TOOL_CHOICE_UNAVAILABLE", true, false, false, false, false, true, false, true}, 3},
      {"the name in another case", {says("OK"), calls(call("MVD_capability_probe", kToken)), says("blue")},
       {"FORCED_TOOL_CHOICE_UNAVAILABLE", true, false, false, false, false, true, false, false}, 3},
      {"fenced arguments",
       {says("OK"), calls(call("mvd_capability_probe", R"("```json\n{\"token\":\"x\"}\n```")")),
        calls(call("mvd_capability_probe", kToken)), says("done"), says("reddish")},
       {"", true, true, true, true, true, true, true, false}, 5},
      {"array arguments", {says("OK"), calls(call("mvd_capability_probe", R"("[1]")")), says("RED")},
       {"TOOL_ARGUMENTS_INVALID", true, true, true, false, false, true, false, true}, 3},
      {"prose continuation",
       {says("OK"), calls(call("mvd_capability_probe", kToken)), says("The value is probe."), says("rouge")},
       {"MULTI_TOOL_FLOW_FAILED", true, true, true, true, false, true, false, true}, 4},
      {"empty continuation", {says("OK"), calls(call("mvd_capability_probe", kToken)), says(" "), says("red")},
       {"TOOL_CONTINUATION_FAILED", true, true, true, false, false, true, false, true}, 4},
      {"a call at the close",
       {says("OK"), calls(call("mvd_capability_probe", kToken)), calls(call("mvd_capability_probe", kToken)),
        calls(call("mvd_capability_probe", kToken)), PeerReply::text("no", 500)},
       {"MULTI_TOOL_FLOW_FAILED", true, true, true, true, false, true, false, false}, 5},
      {"an empty chat answer", {says("")}, {"EMPTY_MODEL_RESPONSE", false, false, false, false, false, false, false, false}, 1},
      {"no message at all", {PeerReply::json(R"({"choices":[]})")},
       {"EMPTY_MODEL_RESPONSE", false, false, false, false, false, false, false, false}, 1},
      {"a gateway time-out", {PeerReply::text("upstream timeout", 504)},
       {"MODEL_REQUEST_TIMEOUT", false, false, false, false, false, false, false, false}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server starts with no leftover replies and a request count of zero, and removing the
    // cache makes the single entry checked below this case's own.
    peer = test::start_openai_peer();
    fs::remove(cache());
    for (const auto& r : c.replies) peer->push(r);
    auto outcome = probe();
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(peer->request_count(), c.requests);
    ASSERT_EQ(recorded().size(), 1u);
    // Shortfalls are recorded as well as passes, with the reason and each flag kept.
    EXPECT_EQ(recorded()[0].outcome(), c.outcome);
  }
}

TEST_F(CapabilityProbe, FailuresThatAreNotTheModelsRecordNothing) {
  // On the chat turn a 500 is an error and not an outcome, unlike the 504 above, which is recorded
  // as a time-out.
  peer->push(PeerReply::text("boom", 500));
  auto outcome = probe();
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.message().find("HTTP 500"), std::string::npos) << outcome.message();
  EXPECT_FALSE(fs::exists(cache()));

  RuntimeStore keyed = view();
  keyed.api_key = platform::SecretText("sk-probe-77");
  // The server repeats the key in its error text, and the message handed back must carry the
  // placeholder in its place.
  peer->push(PeerReply::text("\"sk-probe-77\" is not a key", 401));
  outcome = run_capability_probe(cache(), "m", "front", keyed, nullptr);
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.message().find("\"[redacted]\" is not a key"), std::string::npos) << outcome.message();

  // Blank model: nothing sent, nothing recorded.
  const auto before = peer->request_count();
  // A blank model name is no error: the result is ok and holds a default outcome.
  EXPECT_EQ(*run_capability_probe(cache(), "  ", "front", view(), nullptr), CapabilityOutcome{});
  auto cancelled = std::make_shared<TaskControl>();
  // Cancelled before the probe starts, so the count taken above must not move.
  cancelled->cancel();
  EXPECT_EQ(run_capability_probe(cache(), "m", "front", view(), cancelled).message(), "cancelled");
  EXPECT_EQ(peer->request_count(), before);
  EXPECT_FALSE(fs::exists(cache()));
}

// A connection closed before any answer says nothing of the model: the
// request goes once more, and a second silence fails the probe at whatever
// step it came, with nothing recorded.
TEST_F(CapabilityProbe, ARequestNoServerAnsweredIsSentAgainOnceThenFailsTheProbe) {
  const std::vector<PeerReply> passing = {says("OK"), calls(call("mvd_capability_probe", kToken)),
                                          calls(call("mvd_capability_probe", kToken, "call-2")), says("done"),
                                          says("Red.")};
  const CapabilityOutcome full{"", true, true, true, true, true, true, true, true};
  for (std::size_t step = 0; step < passing.size(); ++step)
    for (const int silences : {1, 2}) {
      SCOPED_TRACE("step " + std::to_string(step) + ", silences " + std::to_string(silences));
      peer = test::start_openai_peer();
      fs::remove(cache());
      for (std::size_t i = 0; i < passing.size(); ++i) {
        // The closed connections are queued just ahead of this step's own reply, so they meet the
        // request of that step and the earlier turns pass as usual.
        if (i == step)
          for (int n = 0; n < silences; ++n) peer->push(PeerReply::close());
        peer->push(passing[i]);
      }
      auto outcome = probe();
      if (silences == 1) {
        ASSERT_TRUE(outcome.ok()) << outcome.message();
        EXPECT_EQ(*outcome, full);
        // Five turns and one repeat, so 6 requests whichever step was cut off.
        EXPECT_EQ(peer->request_count(), passing.size() + 1);
        EXPECT_EQ(recorded().size(), 1u);
      } else {
        ASSERT_FALSE(outcome.ok()) << "a verdict from no answer";
        EXPECT_NE(outcome.message().find("Empty reply"), std::string::npos) << outcome.message();
        // Each earlier step took one request and the failing one took two: 2 at step 0, 6 at step
        // 4. Even the picture turn fails the whole probe here, though an HTTP 500 there does not.
        EXPECT_EQ(peer->request_count(), step + 2);
        EXPECT_FALSE(fs::exists(cache()));
      }
    }
}

// The test tools' stretch of the probe's limits: 15 s and 120 s times the
// scale, never below the limits themselves.
TEST(ProbeTimeLimit, TheTestScaleStretchesBothLimits) {
  using std::chrono::milliseconds;
  struct Case {
    unsigned scale;
    milliseconds chat, local_tool;
  };
  // Scale 8 gives 15 s × 8 = 120 s and 120 s × 8 = 960 s; scale 0 counts as 1.
  for (const Case& c : {Case{1, milliseconds(15000), milliseconds(120000)}, Case{8, milliseconds(120000), milliseconds(960000)},
                        Case{0, milliseconds(15000), milliseconds(120000)}}) {
    set_probe_time_scale_for_tests(c.scale);
    EXPECT_EQ(probe_time_limit(false), c.chat) << c.scale;
    EXPECT_EQ(probe_time_limit(true), c.local_tool) << c.scale;
  }
  // The scale outlives the loop, so it is put back to 1 for whatever runs next in this process.
  set_probe_time_scale_for_tests(1);
}

TEST(ToolCallReaders, ReadCallsAndArgumentsAsTheProbeAndTheToolLoopNeed) {
  const auto message = [](const std::string& calls_json) {
    return json::parse(R"({"role":"assistant","content":"","tool_calls":)" + calls_json + "}").value();
  };
  const std::vector<std::string> allowed{"read_file", "list_dir"};
  // The first call has no id and passes its arguments as an object; the second passes them as a
  // string. Spaces around names and ids are trimmed before the name is compared with the allowed
  // list.
  auto read = parse_tool_calls(message(R"([{"function":{"name":" read_file ","arguments":{"path":"a"}}},)"
                                       R"({"id":" c2 ","function":{"name":"list_dir","arguments":"{}"}}])"),
                               allowed);
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].id, "mvd-tool-1");
  EXPECT_EQ((*read)[0].name, "read_file");
  EXPECT_EQ(json::to_compact((*read)[0].arguments), R"({"path":"a"})");
  EXPECT_EQ((*read)[1].id, "c2");
  // One bad call refuses the whole list, even after a good one: read_file followed by rm gives
  // UNKNOWN_TOOL. An empty list, or a value that is not a list, counts as prose.
  const std::pair<std::string, std::string> refusals[] = {
      {"[]", "PROSE_NOT_A_TOOL"},
      {"{}", "PROSE_NOT_A_TOOL"},
      {R"([{"id":"x"}])", "MODEL_RESPONSE_MALFORMED"},
      {R"([{"function":{"name":"read_file","arguments":{}}},{"function":{"name":"rm"}}])", "UNKNOWN_TOOL"},
      {R"([{"function":{"name":"read_file","arguments":"[1]"}}])", "TOOL_ARGUMENTS_INVALID"},
      {R"([{"function":{"name":"read_file"}}])", "TOOL_ARGUMENTS_INVALID"},
  };
  for (const auto& [calls_json, code] : refusals) EXPECT_EQ(parse_tool_calls(message(calls_json), allowed).message(), code) << calls_json;
  // An empty allowed list permits no tool, rather than lifting the restriction.
  EXPECT_EQ(parse_tool_calls(message(R"([{"function":{"name":"read_file","arguments":{}}}])"), {}).message(), "UNKNOWN_TOOL");

  // A fence without a language name is stripped just like the json fence in the probe cases.
  const json::Value fenced("```\n{\"a\":1}\n```");
  EXPECT_EQ(json::to_compact(*parse_tool_arguments(&fenced)), R"({"a":1})");
  const json::Value number(5);
  EXPECT_EQ(parse_tool_arguments(&number).message(), "TOOL_ARGUMENTS_INVALID");
  EXPECT_EQ(parse_tool_arguments(nullptr).message(), "TOOL_ARGUMENTS_INVALID");

  // The colour must stand as a whole word, in either letter case, so "reddish" and "bred" fail. An
  // accented letter does not count as part of the word, which is why "éred" passes.
  for (const auto& [text, red] : std::vector<std::pair<std::string, bool>>{
           {"Red.", true}, {"the colour is RED!", true}, {"rouge", true}, {"reddish", false}, {"bred", false},
           {"éred", true}, {"blue", false}})
    EXPECT_EQ(answer_names_red(text), red) << text;
  // Lack of progress and any letter case of "timeout" count as a time-out; a refused connection
  // falls to the malformed code.
  EXPECT_EQ(classify_probe_failure("MODEL_NO_PROGRESS"), "MODEL_REQUEST_TIMEOUT");
  EXPECT_EQ(classify_probe_failure("gateway TimeOut"), "MODEL_REQUEST_TIMEOUT");
  EXPECT_EQ(classify_probe_failure("connection refused"), "MODEL_RESPONSE_MALFORMED");
}

}  // namespace
}  // namespace mvd
