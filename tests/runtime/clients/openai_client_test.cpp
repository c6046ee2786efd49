// The OpenAI-compatible client: the request body (budget, images, tool
// roles and calls, forced tools, formats, reasoning) as the stand-in
// receives it, the answer and model-list translations, the key kept out of
// errors, and the generation log of a chat to a local instance.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/task_control.hpp"
#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/clients/generation_monitor.hpp"
#include "runtime/clients/openai_client.hpp"
#include "runtime/runtime_fixture.hpp"
#include "support/eventually.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// Turns JSON text into a Value. Text that does not parse records a failure and yields a default
// Value instead of ending the test. The failure prints the text itself, so an "error: ..." string
// from body_text shows its wording here.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.message() << " in " << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// The optional fields start unset. Tests assign images, tool_name, tool_call_id or tool_calls
// afterwards, so each expected body shows the effect of just the fields that were set.
OllamaMessage msg(std::string role, std::string content) {
  return OllamaMessage{std::move(role), std::move(content), std::nullopt, std::nullopt, std::nullopt};
}

// The key is wrapped in a SecretText only when one is given, which keeps "no key" apart from
// "blank key". A base that is refused records a failure and gives an empty endpoint, so the caller
// still runs on.
OpenAiEndpoint endpoint_at(const std::string& base, std::optional<std::string> key = std::nullopt) {
  std::optional<platform::SecretText> secret;
  if (key) secret = platform::SecretText(*key);
  auto e = openai_compatible_chat_endpoint(base, "m", secret);
  EXPECT_TRUE(e.ok()) << base;
  return e.ok() ? std::move(e).value() : OpenAiEndpoint{};
}

// The default base only has to be a well-formed URL: the body tests build text and open no
// connection. With false as the third value the body keeps to the common OpenAI fields.
OpenAiChatTarget plain_target(const std::string& base = "http://127.0.0.1:1") {
  return OpenAiChatTarget{endpoint_at(base), {}, false, ReasoningControl::none};
}
// The true marks a local instance. That lets the body carry cache_prompt, narrows the tools to a
// forced one, and in the chat tests below goes with the generation log.
OpenAiChatTarget local_target(const std::string& base = "http://127.0.0.1:1") {
  return OpenAiChatTarget{endpoint_at(base), {}, true, ReasoningControl::enable_thinking};
}

// No output limit is set here, so the client chooses one. For this request with its window of 4096
// that is the max_tokens of 1024 which many expectations below repeat.
RuntimeChatRequest hello() {
  RuntimeChatRequest r;
  r.model = "m";
  r.messages = {msg("user", "hi")};
  r.num_ctx = 4096;
  return r;
}

// Success and failure both come back as text, so one string comparison covers either. The writer
// puts object keys in sorted order, which is why the expected literals list max_tokens before
// messages and model whatever order the client filled them in.
std::string body_text(const RuntimeChatRequest& r, const OpenAiChatTarget& t) {
  auto b = openai_chat_body(r, t);
  return b.ok() ? json::to_compact(*b) : "error: " + b.message();
}

TEST(OpenAiUrls, TheApiRootEndsInOneV1) {
  // Outer blanks and trailing slashes go first, then the /v1 already present is kept rather than
  // doubled. The endpoint stores that cleaned root, and both URL builders append to it.
  const auto e = endpoint_at("  http://host:8080/v1//  ");
  EXPECT_EQ(e.base_url, "http://host:8080/v1");
  EXPECT_EQ(openai_chat_url(e), "http://host:8080/v1/chat/completions");
  EXPECT_EQ(openai_models_url(e), "http://host:8080/v1/models");
  EXPECT_EQ(openai_chat_url(endpoint_at("http://host:8080")), "http://host:8080/v1/chat/completions");
  // A path other than /v1 is part of the root: /api stays and /v1 is added behind it.
  EXPECT_EQ(openai_models_url(endpoint_at("http://host:8080/api")), "http://host:8080/api/v1/models");
  // A key of blanks only counts as no key and yields no header at all, while blanks around a real
  // key are trimmed before it goes behind "Bearer".
  EXPECT_TRUE(openai_auth_headers(endpoint_at("http://h", "   ")).empty());
  EXPECT_EQ(openai_auth_headers(endpoint_at("http://h", " sk-1 ")),
            (net::HttpHeaders{{"Authorization", "Bearer sk-1"}}));
}

// Each row states the limit that results from effort, kind, window, the caller's own maximum and
// the tools on offer. A change to the budget rules has to be reflected in these numbers.
TEST(OpenAiBody, TheOutputBudgetFollowsEffortClassAndWindow) {
  const json::Value patch_tools = parsed(R"([{"type":"function","function":{"name":"propose_patch"}}])");
  struct Case {
    EffortLevel effort;
    ChatKind kind;
    std::uint32_t num_ctx;
    std::optional<std::uint32_t> max_output;
    bool patch_tools;
    std::uint32_t expected;
  };
  // Rows one and two differ only in the propose_patch tool, which halves 8192 to 4096. A window of
  // 300 caps the budget at 300, and a window of 10 is lifted to the floor of 64. A caller's 20 is
  // lifted to 64 too, yet an explicit 0 stays 0. A caller's 5000 passes for a thorough chat, while
  // 9000 for a fast agent is cut to 2048.
  const std::vector<Case> cases = {
      {EffortLevel::balanced, ChatKind::agent, 32768, std::nullopt, false, 8192},
      {EffortLevel::balanced, ChatKind::agent, 32768, std::nullopt, true, 4096},
      {EffortLevel::fast, ChatKind::chat, 32768, std::nullopt, false, 512},
      {EffortLevel::balanced, ChatKind::chat, 300, std::nullopt, false, 300},
      {EffortLevel::balanced, ChatKind::chat, 10, std::nullopt, false, 64},
      {EffortLevel::max, ChatKind::agent, 32768, 20u, false, 64},
      {EffortLevel::thorough, ChatKind::agent_patch, 32768, 0u, false, 0},
      {EffortLevel::thorough, ChatKind::chat, 32768, 5000u, true, 5000},
      {EffortLevel::fast, ChatKind::agent, 32768, 9000u, false, 2048},
  };
  for (const auto& c : cases) {
    RuntimeChatRequest r = hello();
    r.effort = c.effort;
    r.kind = c.kind;
    r.num_ctx = c.num_ctx;
    r.max_output_tokens = c.max_output;
    // Only rows with the flag set offer tools; the others leave r.tools as hello() made it, so the
    // patch limit cannot apply to them.
    if (c.patch_tools) r.tools = patch_tools;
    auto body = openai_chat_body(r, plain_target());
    ASSERT_TRUE(body.ok()) << body.message();
    // The effort and kind are printed as numbers because the loop shares one expectation: without
    // them a failure would not tell which row it came from.
    EXPECT_EQ(*body->get("max_tokens"), json::Value(c.expected)) << static_cast<int>(c.effort) << " "
                                                                 << static_cast<int>(c.kind) << " " << c.num_ctx;
  }
}

// One request holds every odd message shape at once, and the whole messages array is compared as
// text. That also pins the order of the messages and shows that a dropped image or call leaves its
// neighbours untouched.
TEST(OpenAiBody, MessagesCarryImagesToolAnswersAndToolCalls) {
  RuntimeChatRequest r = hello();
  OllamaMessage pictures = msg("user", "");
  // Of these six only the first two survive. "jpeg:QUJD" becomes a JPEG data URL and the bare
  // "QUJD" is taken as PNG; the gif prefix, the web link, the Windows path and the data: prefix
  // are left out. The text part still leads the content list, even when it is empty.
  pictures.images = std::vector<std::string>{"jpeg:QUJD", "QUJD", "gif:QUJD", "https://x/a.png", "C:\\a.png", "data:QUJD"};
  OllamaMessage dropped = msg("user", "plain");
  // The only image is one that gets left out, so content stays the plain string "plain" instead of
  // becoming a list with a single text part.
  dropped.images = std::vector<std::string>{"gif:QUJD"};
  OllamaMessage tool = msg("tool", "result");
  // With no tool_call_id on the message, the tool's name stands in as the id. The unnamed answer
  // after it has neither and is sent without the field.
  tool.tool_name = "read_file";
  OllamaMessage tool_unnamed = msg("tool", "r2");
  OllamaMessage capital = msg("Tool", "r3");
  // Roles are matched by exact case: "Tool" is passed through as written but is not treated as a
  // tool answer, so its name gives no tool_call_id.
  capital.tool_name = "read_file";
  OllamaMessage calls = msg("assistant", "");
  // Five entries, three of which are sent. Object arguments become a JSON string with sorted keys,
  // so path and n come out as n, path; missing arguments become "{}"; a string is passed on as it
  // is. The blank id of b is left out. The entry without a name and the one without a function are
  // dropped.
  calls.tool_calls = parsed(R"([{"id":"c1","function":{"name":"a","arguments":{"path":"x","n":1}}},)"
                            R"({"id":"  ","function":{"name":"b"}},)"
                            R"({"function":{"name":"c","arguments":"{\"raw\":true}"}},)"
                            R"({"function":{"arguments":{}}},{"nothing":1}])");
  OllamaMessage no_calls = msg("assistant", "x");
  // A single object instead of an array is not read as a call, so this message goes out with its
  // content and no tool_calls key.
  no_calls.tool_calls = parsed(R"({"function":{"name":"a"}})");
  r.messages = {pictures, dropped, tool, tool_unnamed, capital, calls, no_calls};
  const auto body = parsed(body_text(r, plain_target()));
  EXPECT_EQ(json::to_compact(*body.get("messages")),
            R"([{"content":[{"text":"","type":"text"},)"
            R"({"image_url":{"url":"data:image/jpeg;base64,QUJD"},"type":"image_url"},)"
            R"({"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"},)"
            R"({"content":"plain","role":"user"},)"
            R"({"content":"result","role":"tool","tool_call_id":"read_file"},)"
            R"({"content":"r2","role":"tool"},{"content":"r3","role":"Tool"},)"
            R"({"content":"","role":"assistant","tool_calls":[)"
            R"({"function":{"arguments":"{\"n\":1,\"path\":\"x\"}","name":"a"},"id":"c1","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"b"},"type":"function"},)"
            R"({"function":{"arguments":"{\"raw\":true}","name":"c"},"type":"function"}]},)"
            R"({"content":"x","role":"assistant"}])");
}

// Two answers from the same tool can only be told apart by their call ids. The name fallback would
// give both "read_file", so an id on the message has to win over the name.
TEST(OpenAiBody, ToolAnswersCarryTheModelsCallId) {
  RuntimeChatRequest r = hello();
  OllamaMessage first = msg("tool", "a");
  first.tool_name = "read_file";
  first.tool_call_id = "call_1";
  OllamaMessage second = msg("tool", "b");
  second.tool_name = "read_file";
  second.tool_call_id = "call_2";
  r.messages = {first, second};
  const auto body = parsed(body_text(r, plain_target()));
  EXPECT_EQ(json::to_compact(*body.get("messages")),
            R"([{"content":"a","role":"tool","tool_call_id":"call_1"},)"
            R"({"content":"b","role":"tool","tool_call_id":"call_2"}])");
}

TEST(OpenAiBody, ToolsAndTheForcedToolWithAndWithoutExtensions) {
  // Covers a full tool with an extra member x, one with no parameters, one with a blank name and
  // one without a function object. The last two are dropped.
  const json::Value tools = parsed(R"([{"type":"function","function":{"name":"read_file","description":"Lit",)"
                                   R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}},"x":1}},)"
                                   R"({"type":"function","function":{"name":"list_dir"}},)"
                                   R"({"type":"function","function":{"name":"  "}},{"name":"loose"}])");
  RuntimeChatRequest r = hello();
  r.tools = tools;
  const auto plain = parsed(body_text(r, plain_target()));
  // Tools are rebuilt from known members rather than copied: x is gone, and list_dir gains an
  // empty object schema because it brought no parameters.
  EXPECT_EQ(json::to_compact(*plain.get("tools")),
            R"([{"function":{"description":"Lit","name":"read_file","parameters":{"properties":{"path":{"type":"string"}},"type":"object"}},"type":"function"},)"
            R"({"function":{"name":"list_dir","parameters":{"properties":{},"type":"object"}},"type":"function"}])");
  // Without a forced tool no tool_choice is written, which leaves the choice to the server's
  // default.
  EXPECT_EQ(plain.get("tool_choice"), nullptr);

  // The same request goes to both targets. The plain one keeps both tools and names the forced one
  // in tool_choice. The local one sends just that tool with the word "required", which leaves the
  // model a single tool to call.
  r.forced_tool = "list_dir";
  const auto forced_plain = parsed(body_text(r, plain_target()));
  EXPECT_EQ(forced_plain.get("tools")->as_array().size(), 2u);
  EXPECT_EQ(json::to_compact(*forced_plain.get("tool_choice")), R"({"function":{"name":"list_dir"},"type":"function"})");
  const auto forced_local = parsed(body_text(r, local_target()));
  EXPECT_EQ(json::to_compact(*forced_local.get("tools")),
            R"([{"function":{"name":"list_dir","parameters":{"properties":{},"type":"object"}},"type":"function"}])");
  EXPECT_EQ(*forced_local.get("tool_choice"), json::Value("required"));

  // A forced tool that is not among the tools sent is an error and not an unforced request. A
  // blank name counts as a forced tool nobody offers, not as "none".
  r.forced_tool = "nope";
  EXPECT_EQ(body_text(r, local_target()), "error: runtime capability unavailable: tools");
  r.forced_tool = "  ";
  EXPECT_EQ(body_text(r, plain_target()), "error: runtime capability unavailable: tools");
  // Two tools share a name, so narrowing the list by name does not give exactly one and the local
  // target refuses. The plain target only refers to the name and sends both.
  r.tools = parsed(R"([{"function":{"name":"twice"}},{"function":{"name":"twice","description":"2"}}])");
  r.forced_tool = "twice";
  EXPECT_EQ(body_text(r, local_target()), "error: runtime capability unavailable: tools");
  const auto both = parsed(body_text(r, plain_target()));
  EXPECT_EQ(both.get("tools")->as_array().size(), 2u);
  EXPECT_TRUE(both.get("tool_choice")->is_object());

  // The forced tool must be cleared first, or the request would end in the capability error before
  // the shape of tools could be seen. Tools that are not an array then give an empty list, not an
  // error.
  r.forced_tool.reset();
  r.tools = parsed(R"({"function":{"name":"read_file"}})");
  EXPECT_EQ(json::to_compact(*parsed(body_text(r, plain_target())).get("tools")), "[]");
}

TEST(OpenAiBody, FormatTemperatureCacheAndReasoning) {
  RuntimeChatRequest r = hello();
  // A model name of blanks is refused before any body exists, so body_text returns the message
  // shown to the user.
  r.model = "   ";
  EXPECT_EQ(body_text(r, plain_target()), "error: Aucun modèle sélectionné");
  r = hello();
  EXPECT_EQ(body_text(r, plain_target()), R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"m"})");
  r.format = json::Value("json");
  // 0.25 is exact in binary, so the float is written as 0.25 with no extra digits that would upset
  // the text comparison.
  r.temperature = 0.25f;
  r.cache_prompt = true;
  r.reasoning = NativeReasoning::disabled();
  // cache_prompt and the reasoning switch were set on the request but are absent here: a plain
  // target without reasoning control drops them silently. The local body below differs by exactly
  // these two members.
  EXPECT_EQ(body_text(r, plain_target()),
            R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"m",)"
            R"("response_format":{"type":"json_object"},"temperature":0.25})");
  EXPECT_EQ(body_text(r, local_target()),
            R"({"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1024,)"
            R"("messages":[{"content":"hi","role":"user"}],"model":"m",)"
            R"("response_format":{"type":"json_object"},"temperature":0.25})");
  // A format given as an object is taken as a schema and wrapped under the fixed name
  // mvd_response, whereas the string "json" above asked only for some JSON object.
  r.format = parsed(R"({"type":"object"})");
  // JSON has no NaN. The member is kept and written as null, unlike an unset temperature, which is
  // left out altogether.
  r.temperature = std::nanf("");
  r.reasoning = NativeReasoning::enabled();
  // A false cache_prompt is not sent as false; the member disappears from the body.
  r.cache_prompt = false;
  EXPECT_EQ(body_text(r, local_target()),
            R"({"chat_template_kwargs":{"enable_thinking":true},"max_tokens":1024,)"
            R"("messages":[{"content":"hi","role":"user"}],"model":"m",)"
            R"("response_format":{"json_schema":{"name":"mvd_response","schema":{"type":"object"}},"type":"json_schema"},)"
            R"("temperature":null})");
  // With this control the reasoning level goes out as reasoning_effort, and only when it is one of
  // effort_values.
  OpenAiChatTarget effort = plain_target();
  effort.reasoning_control = ReasoningControl::reasoning_effort;
  effort.effort_values = {"low", "high"};
  r = hello();
  // The blanks around "high" do not matter, but case does: "HIGH" matches neither listed value, so
  // the member is left out and the chat goes ahead without it.
  r.reasoning = parse_native_reasoning(" high ");
  EXPECT_EQ(*parsed(body_text(r, effort)).get("reasoning_effort"), json::Value("high"));
  r.reasoning = parse_native_reasoning("HIGH");
  EXPECT_EQ(parsed(body_text(r, effort)).get("reasoning_effort"), nullptr);
  // The provider setting means no opinion: even a target able to switch thinking gets no
  // chat_template_kwargs.
  r.reasoning = NativeReasoning::provider();
  EXPECT_EQ(parsed(body_text(r, local_target())).get("chat_template_kwargs"), nullptr);
}

// The rest of the program reads one answer shape, so each case pairs a server's answer with its
// exact translation. Unknown or mistyped members are dropped instead of failing the chat.
TEST(OpenAiReply, AnswersReadBackInTheOllamaShape) {
  struct Case {
    std::string answer;
    std::string expected;
  };
  // Case one uses the first choice only, sets the role to assistant and drops reasoning_content
  // and id. In case two, argument strings holding JSON become objects, "not json" stays a string
  // and missing arguments become null; the numeric finish_reason and the string usage vanish. The
  // last two show that content which is not a string becomes "" and that calls without a function
  // leave no tool_calls key.
  const std::vector<Case> cases = {
      {R"({"choices":[{"message":{"role":"x","content":"Bonjour","reasoning_content":"r"},"finish_reason":"stop"},)"
       R"({"message":{"content":"second"}}],"usage":{"total_tokens":7},"id":"c"})",
       R"({"finish_reason":"stop","message":{"content":"Bonjour","role":"assistant"},"usage":{"total_tokens":7}})"},
      {R"({"choices":[{"message":{"content":null,"tool_calls":[)"
       R"({"id":"t1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}},)"
       R"({"id":" ","function":{"name":"raw","arguments":"not json"}},)"
       R"({"function":{"name":"obj","arguments":{"k":1}}},{"function":{"name":"none"}},{"function":{}}]},)"
       R"("finish_reason":5}],"usage":"x"})",
       R"({"message":{"content":"","role":"assistant","tool_calls":[)"
       R"({"function":{"arguments":{"path":"a"},"name":"read_file"},"id":"t1"},)"
       R"({"function":{"arguments":"not json","name":"raw"}},)"
       R"({"function":{"arguments":{"k":1},"name":"obj"}},{"function":{"arguments":null,"name":"none"}}]}})"},
      {R"({})", R"({"message":{"content":"","role":"assistant"}})"},
      {R"({"choices":[{"message":{"content":[{"type":"text","text":"a"}],"tool_calls":[{"nothing":1}]}}]})",
       R"({"message":{"content":"","role":"assistant"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(normalise_openai_reply(parsed(c.answer))), c.expected);
}

TEST(OpenAiModels, IdsAreTrimmedAndMissingDataIsNoListing) {
  auto peer = test::start_openai_peer();
  const auto e = endpoint_at(peer->base_url());
  // The replies are queued and used up in this order by the calls below. The first mixes good ids
  // with an empty one, a number and a missing one, of which only a and b remain.
  peer->push(test::PeerReply::json(R"({"data":[{"id":"  a "},{"id":""},{"id":5},{"name":"x"},{"id":"b"}]})"));
  peer->push(test::PeerReply::json(R"({"data":[]})"));
  peer->push(test::PeerReply::json(R"({"models":[]})"));
  peer->push(test::PeerReply::json(R"({"data":{}})"));
  EXPECT_EQ(openai_compatible_models(e, 5s).value(), (std::vector<std::string>{"a", "b"}));
  // An empty data array is a valid listing of no models. A missing data member, or one that is not
  // an array, means the server offers no listing and is reported as an error.
  EXPECT_TRUE(openai_compatible_models(e, 5s).value().empty());
  EXPECT_EQ(openai_compatible_models(e, 5s).message(), "runtime capability unavailable: model_listing");
  EXPECT_EQ(openai_compatible_models(e, 5s).message(), "runtime capability unavailable: model_listing");
  EXPECT_EQ(openai_compatible_models(e, 5s).value(), (std::vector<std::string>{"stand-in-model"}));
  const auto requests = peer->requests();
  EXPECT_EQ(requests.back().method, "GET");
  EXPECT_EQ(requests.back().path(), "/v1/models");
  EXPECT_FALSE(requests.back().header("Authorization"));
}

TEST(OpenAiChat, TheStandInReceivesTheBodyAndTheKeyStaysOutOfErrors) {
  auto peer = test::start_openai_peer();
  // The base already ends in /v1/, so the path checked below also shows that the version part is
  // not doubled on the wire.
  OpenAiChatTarget target{endpoint_at(peer->base_url() + "/v1/", "sk-secret-1"), {}, false, ReasoningControl::none};
  RuntimeChatRequest r = hello();
  r.temperature = 0.5f;
  auto answer = openai_compatible_chat(r, 5s, target, nullptr);
  ASSERT_TRUE(answer.ok()) << answer.message();
  // mvd_request_max_tokens is added by the client, not by the server. It repeats the max_tokens of
  // the request body, so a reader of the answer can compare usage with the limit.
  EXPECT_EQ(json::to_compact(*answer),
            R"({"finish_reason":"stop","message":{"content":"Bonjour !","role":"assistant"},"mvd_request_max_tokens":1024,)"
            R"("usage":{"completion_tokens":2,"prompt_tokens":5,"total_tokens":7}})");
  auto request = peer->requests().at(0);
  EXPECT_EQ(request.path(), "/v1/chat/completions");
  EXPECT_EQ(request.body, R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"m","temperature":0.5})");
  EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer sk-secret-1");
  EXPECT_EQ(request.header("Content-Type").value_or(""), "application/json");

  // The server echoes the key twice, so replacing only the first occurrence would fail here. The
  // rest of the server's text stays readable.
  peer->push(test::PeerReply::json(R"({"error":"bad key sk-secret-1, sk-secret-1"})", 401));
  EXPECT_EQ(openai_compatible_chat(r, 5s, target, nullptr).message(),
            R"(openai-compatible /v1/chat/completions HTTP 401 Unauthorized: {"error":"bad key [redacted], [redacted]"})");
  peer->push(test::PeerReply::json(R"({"error":"sk-secret-1"})", 500));
  EXPECT_EQ(openai_compatible_models(target.endpoint, 5s).message(),
            R"(openai-compatible /v1/models HTTP 500 Internal Server Error: {"error":"[redacted]"})");
  // The peer accepts the request and never answers, so the 300 ms limit ends the call with the
  // stop word for a model that makes no progress.
  peer->push(test::PeerReply::silence());
  EXPECT_EQ(openai_compatible_chat(r, 300ms, target, nullptr).message(), "MODEL_NO_PROGRESS");
  // Nothing of the program listens here: not a local instance, nothing logged.
  EXPECT_EQ(peer->requests().size(), 4u);
}

// --- the generation log of a chat to a local instance ------------------------

class OpenAiLocalChat : public test::RuntimeTest {
 protected:
  // The base set-up runs first because the instance below needs data. Registering an instance on
  // the peer's port is what makes a chat to the peer count as local and be logged. The monitor
  // timing outlives a single test, so TearDown puts it back.
  void SetUp() override {
    RuntimeTest::SetUp();
    set_generation_monitor_timing({}, 20ms);
    peer = test::start_openai_peer();
    // The handler runs beside the blocking chat call, hence the atomic counter and flag. Probes of
    // /slots are answered even while silent is set, so the monitor keeps working during a chat
    // that hangs.
    peer->set_handler([this](const test::PeerRequest& request) {
      if (request.path() == "/slots") {
        ++slots;
        return test::PeerReply::json(R"([{"id":0,"is_processing":false}])");
      }
      if (request.path() == "/v1/chat/completions" && silent.load()) return test::PeerReply::silence();
      return test::openai_default_reply(request);
    });
    // A model file name of its own: a stop of "tiny.gguf" in a test running
    // beside this one ends every server of ours that names such a file.
    add_instance((data / "openai-local-chat.gguf").string(), InstanceState::available, "inst-1", peer->port());
  }
  // Waits for the monitors to finish before the base cleans up, since they still probe the peer
  // and write to the log under data.
  void TearDown() override {
    reset_generation_monitor_timing();
    EXPECT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }, 5s));
    RuntimeTest::TearDown();
  }
  // Reads the file afresh on each call because the monitor may add lines at any time. A file that
  // does not exist yet gives an empty string.
  std::string generation_log() const {
    std::ifstream in(data / "runtime-generation.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The lines of one generation id, each without its time stamp.
  std::vector<std::string> lines_of(const std::string& gen) const {
    std::vector<std::string> out;
    std::istringstream in(generation_log());
    for (std::string line; std::getline(in, line);) {
      const auto space = line.find(' ');
      // The 5 counts "gen=" and the blank behind the id. That blank matters: without it, id 1
      // would also match the lines of id 12.
      if (space != std::string::npos && line.compare(space + 1, gen.size() + 5, "gen=" + gen + " ") == 0)
        out.push_back(line.substr(space + 1));
    }
    return out;
  }
  std::string last_gen() const {
    const std::string log = generation_log();
    const auto at = log.rfind(" gen=");
    // Skips the five characters of " gen=" and reads to the next blank: a last line with " gen=7
    // end" gives "7". An empty log gives "".
    return at == std::string::npos ? "" : log.substr(at + 5, log.find(' ', at + 5) - at - 5);
  }

  std::unique_ptr<test::ScriptedHttpPeer> peer;
  std::atomic<int> slots{0};
  std::atomic<bool> silent{false};
};

TEST_F(OpenAiLocalChat, AChatLogsPreparedRequestAndEnd) {
  RuntimeChatRequest r = hello();
  // The log counts characters, not bytes: "été" is 3 and "hi" is 2, giving chars=5, where UTF-8
  // bytes would give 7.
  r.messages = {msg("system", "été"), msg("user", "hi")};
  r.cache_prompt = true;
  r.reasoning = NativeReasoning::disabled();
  r.tools = parsed(R"([{"function":{"name":"a"}}])");
  TaskControl control;
  ASSERT_TRUE(openai_compatible_chat(r, 5s, local_target(peer->base_url()), &control).ok());
  const std::string gen = last_gen();
  const auto lines = lines_of(gen);
  // Lines of the monitor may come between, so only the first, second and last are compared, and
  // the count is a minimum.
  ASSERT_GE(lines.size(), 3u) << generation_log();
  const std::string pid = std::to_string(pid_of(0));
  const std::string port = std::to_string(peer->port());
  EXPECT_EQ(lines.front(), "gen=" + gen + " prepared pid=" + pid + " port=" + port +
                               " phase=available host_stop=false global_stop=false messages=2 chars=5 tools=1"
                               " max_tokens=1024 temperature=unset cache_prompt=true thinking=false cancelled=false"
                               " stream=false")
      << generation_log();
  EXPECT_EQ(lines[1], "gen=" + gen + " request pid=" + pid + " port=" + port + " read=waiting");
  EXPECT_EQ(lines.back(), "gen=" + gen + " end outcome=complete read=done cancelled=false");
}

TEST_F(OpenAiLocalChat, APreCancelledChatLogsItsStartThenCancel) {
  TaskControl control;
  // Cancelled before the call, yet the prepared line is still written, so the log has a start for
  // every end. No chat request reaches the peer.
  control.cancel();
  EXPECT_EQ(openai_compatible_chat(hello(), 5s, local_target(peer->base_url()), &control).message(), "cancelled");
  const std::string gen = last_gen();
  const auto lines = lines_of(gen);
  ASSERT_GE(lines.size(), 3u) << generation_log();
  EXPECT_NE(lines.front().find(" cancelled=true stream=false"), std::string::npos) << lines.front();
  EXPECT_EQ(lines.back(), "gen=" + gen + " cancel outcome=cancel read=dropped cancelled=true");
  for (const auto& r : peer->requests()) EXPECT_NE(r.path(), "/v1/chat/completions");
}

TEST_F(OpenAiLocalChat, ACancelDuringTheWaitEndsTheWatchToo) {
  silent = true;
  TaskControl control;
  std::thread canceller([&] {
    // Two probes prove that the monitor is running before the cancel. The wait has its own limit,
    // so the cancel comes in any case and the main thread cannot hang for the 30 minutes allowed
    // below.
    test::eventually([&] { return slots.load() >= 2; }, 5s);
    control.cancel();
  });
  EXPECT_EQ(openai_compatible_chat(hello(), std::chrono::minutes(30), local_target(peer->base_url()), &control).message(),
            "cancelled");
  // Joined before any ASSERT can leave the test: destroying a joinable thread would end the
  // process, and the thread uses locals by reference.
  canceller.join();
  const auto lines = lines_of(last_gen());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(" cancel outcome=cancel read=dropped cancelled=true"), std::string::npos);
  EXPECT_TRUE(test::eventually([] { return running_generation_monitors() == 0; }));
  // The count is taken once no monitor runs. The pause is long against the 20 ms set in SetUp, so
  // a probe loop still alive would raise it.
  const int seen = slots.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(slots.load(), seen) << "the monitor stopped probing";
}

TEST_F(OpenAiLocalChat, ATimeOutAndATransportFailureAreErrors) {
  silent = true;
  EXPECT_EQ(openai_compatible_chat(hello(), 200ms, local_target(peer->base_url()), nullptr).message(),
            "MODEL_NO_PROGRESS");
  // A monitor's own late line may follow the end event, so look for it.
  EXPECT_NE(generation_log().find(" error outcome=error read=timeout cancelled=false"), std::string::npos)
      << generation_log();
  silent = false;
  // From here on the peer closes the chat connection without a reply. The log is searched as a
  // whole, and read=transport keeps this chat apart from the read=timeout of the first.
  peer->set_handler([](const test::PeerRequest& request) {
    if (request.path() == "/slots") return test::PeerReply::json("[]");
    return test::PeerReply::close();
  });
  EXPECT_FALSE(openai_compatible_chat(hello(), 5s, local_target(peer->base_url()), nullptr).ok());
  EXPECT_NE(generation_log().find(" error outcome=error read=transport cancelled=false"), std::string::npos)
      << generation_log();
}

}  // namespace
}  // namespace mvd
