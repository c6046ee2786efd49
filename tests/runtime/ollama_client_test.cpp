// The Ollama client and its four commands: bodies and texts against the
// Ollama stand-in on 127.0.0.1:11434 (these tests hold the "ollama-port"
// lock), the message reader, and the shared JSON exchange's cancellation,
// time-out and cap against a scripted peer on a free port.
#include <gtest/gtest.h>

#include <thread>

#include "app/task_control.hpp"
#include "net/http.hpp"
#include "peers/model_peers.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/ollama_client.hpp"
#include "runtime/clients/ollama_commands.hpp"
#include "runtime_fixture.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

// Through the dispatcher a refused status reads in French, naming the host,
// the server's words kept after it.
constexpr std::string_view kRefused = R"(127.0.0.1 a refusé la demande.\nDétails techniques : )";  // as JSON writes it

using namespace std::chrono_literals;

// A parse failure is recorded without stopping the test: the caller gets a default Value back and
// its own comparisons then fail next to the printed text.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << v.message() << " in " << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// --- the message record ----------------------------------------------------

TEST(OllamaMessageRecord, ReadsObjectsAndTheArrayForm) {
  struct Case {
    std::string text;
    // Compared as a prefix of what the reader gives, so text that follows an error's opening words
    // does not matter.
    std::string result;  // compact JSON of the message, or the reader's error
  };
  // The first case shows null optionals and the unknown key `x` both vanishing from the written
  // message. In the array form every slot must be present, nulls included: five elements read, two
  // are refused by length even though role and content are there.
  const std::vector<Case> cases = {
      {R"({"role":"user","content":"hi","images":null,"tool_calls":null,"tool_name":null,"x":1})",
       R"({"role":"user","content":"hi"})"},
      {R"({"role":"tool","content":"r","tool_name":"read_file","tool_calls":[{"function":{"name":"a"}}],"images":["QUJD"]})",
       R"({"role":"tool","content":"r","images":["QUJD"],"tool_calls":[{"function":{"name":"a"}}],"tool_name":"read_file"})"},
      {R"(["user","hi",null,null,null])", R"({"role":"user","content":"hi"})"},
      {R"({"role":"user"})", "missing field `content`"},
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"role":"user","role":"x","content":""})", "duplicate field `role`"},
      {R"(["user","hi"])", "invalid length 2, expected struct OllamaMessage with 5 elements"},
      {R"("user")", "invalid type: string \"user\", expected struct OllamaMessage"},
  };
  for (const auto& c : cases) {
    auto read = codec::from_text<OllamaMessage>(c.text);
    // Success and failure collapse into one string, so a case that should fail but reads gives its
    // JSON here and misses the expected error text.
    const std::string got = read.ok() ? codec::to_compact(*read) : read.message();
    EXPECT_TRUE(got.starts_with(c.result)) << c.text << " gave " << got;
  }
}

// --- the chat body -----------------------------------------------------------

TEST(OllamaChatBody, ChecksTheNameFirstThenTheContext) {
  const std::vector<OllamaMessage> none;
  // Varies just the two checked inputs and turns the outcome into one word or the error text. The
  // message list is empty, so an "ok" also shows that an empty conversation passes these checks.
  const auto body = [&](std::string_view model, std::uint32_t ctx) {
    auto b = ollama_chat_body(model, none, ctx, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, NativeReasoning::provider());
    return b.ok() ? std::string("ok") : b.message();
  };
  // Both inputs are wrong here, since 2048 is below the accepted context range too. Getting the
  // name's error is what proves the order of the checks.
  EXPECT_EQ(body("  ", 2048), "Aucun modèle sélectionné");
  // The range is 4096 to 1048576 with both ends accepted; 4095 and 1048577 are the nearest values
  // outside it.
  EXPECT_EQ(body("m", 4095), "Valeur de contexte refusée");
  EXPECT_EQ(body("m", 1048577), "Valeur de contexte refusée");
  EXPECT_EQ(body("m", 4096), "ok");
  EXPECT_EQ(body("m", 1048576), "ok");
}

// The whole body is compared, so an option that was not given must be absent rather than null.
// `num_predict` is the exception: without a value it is sent as 1024. The model name " m " goes
// out with its spaces, although a name made of spaces alone is refused.
TEST(OllamaChatBody, CarriesEachOptionOnlyWhenGiven) {
  OllamaMessage m{"user", "hi", std::nullopt, std::nullopt, std::nullopt};
  const json::Value tools = parsed(R"([{"type":"function","function":{"name":"read_file"}}])");
  struct Case {
    std::optional<json::Value> format;
    std::optional<std::string> keep_alive;
    // Held as a float yet expected in the body as 0.7; widening it to double before printing would
    // show 0.699999988 and break the comparison.
    std::optional<float> temperature;
    std::optional<json::Value> tools;
    // A bare function name here, which the body wraps as an object of type "function" holding that
    // name.
    std::optional<std::string> tool_choice;
    std::optional<std::uint32_t> num_predict;
    // Disabled writes `think` as false and enabled writes it as true. Provider and invalid both
    // leave the key out, so an unrecognised level such as "high" does not reach the server.
    NativeReasoning reasoning;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, NativeReasoning::provider(),
       R"({"messages":[{"content":"hi","role":"user"}],"model":" m ","options":{"num_ctx":8192,"num_predict":1024},"stream":false})"},
      {json::Value("json"), std::string("5m"), 0.7f, tools, std::string("read_file"), 77u, NativeReasoning::disabled(),
       R"({"format":"json","keep_alive":"5m","messages":[{"content":"hi","role":"user"}],"model":" m ",)"
       R"("options":{"num_ctx":8192,"num_predict":77,"temperature":0.7},"stream":false,"think":false,)"
       R"("tool_choice":{"function":{"name":"read_file"},"type":"function"},)"
       R"("tools":[{"function":{"name":"read_file"},"type":"function"}]})"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, NativeReasoning::enabled(),
       R"({"messages":[{"content":"hi","role":"user"}],"model":" m ","options":{"num_ctx":8192,"num_predict":1024},"stream":false,"think":true})"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       NativeReasoning::invalid("high"),
       R"({"messages":[{"content":"hi","role":"user"}],"model":" m ","options":{"num_ctx":8192,"num_predict":1024},"stream":false})"},
  };
  for (const auto& c : cases) {
    auto b = ollama_chat_body(" m ", {m}, 8192, c.format, c.keep_alive, c.temperature, c.tools, c.tool_choice,
                              c.num_predict, c.reasoning);
    ASSERT_TRUE(b.ok()) << b.message();
    EXPECT_EQ(json::to_compact(*b), c.expected);
  }
}

TEST(OllamaModelNames, KeepsTrimmedStringNamesInOrder) {
  // "  a  " is trimmed to "a"; the empty name, the entry with no `name` and the numeric name are
  // dropped without an error, leaving "a" and "c" in their original order.
  const auto models = parsed(R"([{"name":"  a  "},{"name":""},{"model":"b"},{"name":5},{"name":"c"}])");
  EXPECT_EQ(collect_model_names(models.as_array()), (std::vector<std::string>{"a", "c"}));
}

// --- the shared exchange, on a free port -------------------------------------

class JsonExchange : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so queued replies and recorded requests never
  // carry over from one test to the next.
  std::unique_ptr<test::ScriptedHttpPeer> peer = std::make_unique<test::ScriptedHttpPeer>();
  // Sent by pointer in `send`, so it lives in the fixture and outlasts the call. The overloads
  // that want no body pass nullptr instead.
  json::Value body = parsed(R"({"model":"m"})");
  std::string url() const { return peer->base_url() + "/api/chat"; }
  // A null control means the exchange cannot be cancelled and just the time-out bounds it.
  Result<json::Value> send(std::chrono::milliseconds timeout, TaskControl* control) {
    return runtime_json_request(timeout, url(), "POST", {}, "Ollama /api/chat", &body, control);
  }
};

TEST_F(JsonExchange, AnswersAndRefusalsReadAsTheirTexts) {
  struct Case {
    test::PeerReply reply;
    std::string expected;  // the value's JSON, or the error text (a prefix)
  };
  // The success range reaches 299, whose body "x" therefore fails as JSON and not as a status. A
  // refused status keeps the server's body after the reason phrase, with an invalid byte such as
  // \xff replaced by U+FFFD. Object keys come back sorted, hence "a" before "b" in the first case.
  std::vector<Case> cases = {
      {test::PeerReply::json(R"({"b":1,"a":"\u00e9"})"), R"({"a":"é","b":1})"},
      {test::PeerReply::json(R"({"error":"x"})", 404), R"(Ollama /api/chat HTTP 404 Not Found: {"error":"x"})"},
      {test::PeerReply::text("", 200), "Réponse runtime invalide: EOF while parsing a value at line 1 column 0"},
      {test::PeerReply::text("oops \xff!", 500), "Ollama /api/chat HTTP 500 Internal Server Error: oops \xEF\xBF\xBD!"},
      {test::PeerReply::text("x", 299), "Réponse runtime invalide: expected value at line 1 column 1"},
      {test::PeerReply::text("x", 599), "Ollama /api/chat HTTP 599 <unknown status code>: x"},
  };
  for (auto& c : cases) {
    // One reply is queued and one request sent per turn, which keeps each answer paired with its
    // own case.
    peer->push(std::move(c.reply));
    auto got = send(5s, nullptr);
    EXPECT_EQ(got.ok() ? json::to_compact(*got) : got.message(), c.expected);
  }
  const auto requests = peer->requests();
  // A fatal check, because the lines below index the first request.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("Content-Type").value_or(""), "application/json");
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");
}

TEST_F(JsonExchange, AMethodThatIsNoTokenIsSentAsPost) {
  peer->push(test::PeerReply::json("{}"));
  peer->push(test::PeerReply::json("{}"));
  // A space is not allowed in an HTTP method token, so "GE T" falls back to POST, while the valid
  // "GET" that follows is sent as given. The extra header is still carried on the fallback
  // request.
  ASSERT_TRUE(runtime_json_request(5s, url(), "GE T", {{"X-A", "1"}}, "l", nullptr, nullptr).ok());
  ASSERT_TRUE(runtime_json_request(5s, url(), "GET", {}, "l", nullptr, nullptr).ok());
  const auto requests = peer->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].header("X-A").value_or(""), "1");
  EXPECT_EQ(requests[1].method, "GET");
}

TEST_F(JsonExchange, APreCancelledControlMakesNoConnection) {
  TaskControl control;
  // Cancelling before the calls means each entry point has to look at the control first. The
  // default request has a blank model, so checking the body earlier would give the model error
  // instead of "cancelled".
  control.cancel();
  EXPECT_EQ(send(5s, &control).message(), "cancelled");
  RuntimeChatRequest request;  // even a blank model: nothing is built
  EXPECT_EQ(ollama_chat_send_cancellable(request, control).message(), "cancelled");
  EXPECT_EQ(ollama_chat_send_timed(request, 5s, &control).message(), "cancelled");
  // Leaves a stray connection time to reach the peer before the count is read; checking at once
  // could miss it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST_F(JsonExchange, ACancelEndsASilentWaitAtOnceAndClosesTheConnection) {
  peer->push(test::PeerReply::silence());
  TaskControl control;
  // Waits until the peer has the request, so the cancel lands while the client is waiting for an
  // answer and not before it connects.
  std::thread canceller([&] {
    peer->wait_for_requests(1, 30s);
    control.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  // Thirty minutes is far beyond the 60 s limit checked below, so the time-out cannot be what ends
  // this wait.
  const auto got = send(std::chrono::minutes(30), &control);
  const auto took = std::chrono::steady_clock::now() - start;
  // Joined before any check: the thread holds references to locals, and destroying a thread that
  // is still joinable terminates the program.
  canceller.join();
  EXPECT_EQ(got.message(), "cancelled");
  EXPECT_LT(took, 60s) << "the cancel waited for the read time-out";
  // Returning "cancelled" is not enough; the peer must also see the connection closed, or an
  // abandoned request would keep the server busy.
  EXPECT_TRUE(peer->wait_for_client_closes(1, 30s));
}

TEST_F(JsonExchange, ACancelDuringATrickledBodyLeavesItUnread) {
  // Leading spaces are legal in JSON, so reading this body to its end would succeed. At one
  // character every 5 ms its 2002 characters take about 10 s, which leaves ample room for the
  // cancel to arrive midway.
  test::PeerReply slow = test::PeerReply::json(std::string(2000, ' ') + "{}");
  slow.trickle = 5ms;
  slow.piece = 1;
  peer->push(std::move(slow));
  TaskControl control;
  std::thread canceller([&] {
    peer->wait_for_requests(1, 5s);
    // The pause lets part of the body flow after the request is seen, so this covers the body read
    // and not the wait for the headers.
    std::this_thread::sleep_for(100ms);
    control.cancel();
  });
  const auto got = send(std::chrono::minutes(30), &control);
  canceller.join();
  EXPECT_EQ(got.message(), "cancelled");
}

TEST_F(JsonExchange, SilenceBeyondTheReadTimeOutIsNoProgress) {
  peer->push(test::PeerReply::silence());
  TaskControl control;
  // Run once with a control and once without, since the time-out must give the same text in both
  // cases and must not be reported as a cancel.
  EXPECT_EQ(send(1s, &control).message(), "MODEL_NO_PROGRESS");
  peer->push(test::PeerReply::silence());
  EXPECT_EQ(send(300ms, nullptr).message(), "MODEL_NO_PROGRESS");
}

TEST_F(JsonExchange, ABodyAboveTheCapIsRefusedWithTheClientsText) {
  test::PeerReply big = test::PeerReply::json("{}");
  // Just the announced length is over the cap, by one byte; the real body is two characters. The
  // refusal therefore has to come from the header, without reading up to the cap.
  big.content_length = kChatBodyCap + 1;
  peer->push(std::move(big));
  EXPECT_EQ(send(5s, nullptr).message(), net::http_too_large_text(kChatBodyCap));
}

// --- the commands against the Ollama stand-in ------------------------------

class OllamaCommands : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    std::string why;
    peer = test::start_ollama_peer(&why);
    if (!peer) GTEST_SKIP() << why;
  }
  // A missing answer becomes a visible placeholder, so the comparison fails with readable text
  // instead of reading an empty optional.
  std::string ask(const std::string& line) { return tool.ask(line, 20000).value_or("<no answer>"); }
  // `args` is pasted in unquoted and must already be a complete JSON object.
  std::string chat(const std::string& args) { return ask(R"({"id":1,"cmd":"ollama_chat","args":)" + args + "}"); }

  std::unique_ptr<test::ScriptedHttpPeer> peer;
  // Declared after `peer`, so it is destroyed first and the tool is released before the server it
  // talks to.
  test::LineProcess tool{{MVD_IPC_TOOL}};
};

// Uses 4096, the lowest accepted context, so the tests that send it get past the range check.
constexpr const char* kHi = R"({"model":"m","messages":[{"role":"user","content":"hi"}],"numCtx":4096})";

TEST_F(OllamaCommands, ChatAnswersTheReplyTextAndSendsTheFixedBody) {
  // An empty `content` is a valid reply and must answer "", distinct from a missing or non-string
  // content, which is an error.
  peer->push(test::PeerReply::json(R"({"message":{"role":"assistant","content":""}})"));
  EXPECT_EQ(chat(kHi), R"({"id":1,"ok":true,"value":""})");
  ASSERT_EQ(peer->request_count(), 1u);
  const auto request = peer->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path(), "/api/chat");
  EXPECT_EQ(request.body,
            R"({"messages":[{"content":"hi","role":"user"}],"model":"m","options":{"num_ctx":4096,"num_predict":1024},"stream":false})");
  EXPECT_EQ(chat(kHi), R"({"id":1,"ok":true,"value":"Bonjour !"})");
}

TEST_F(OllamaCommands, ChatRefusalsKeepTheirTexts) {
  struct Case {
    // Empty when the arguments must be refused before any request is made. Queuing a reply there
    // would leave it for the next case to receive.
    std::optional<test::PeerReply> reply;
    std::string args;
    std::string answer;
  };
  // The French wrapper appears for the refused status alone; a reply that is malformed or lacks
  // its text keeps the client's message as it is. The second case has both a blank model and a bad
  // context, and again the name is reported first.
  std::vector<Case> cases = {
      {std::nullopt, R"({"model":"m","messages":[],"numCtx":2048})", R"("Valeur de contexte refusée")"},
      {std::nullopt, R"({"model":"  ","messages":[],"numCtx":2048})", R"("Aucun modèle sélectionné")"},
      {test::PeerReply::json(R"({"error":"x"})", 404), kHi,
       R"(")" + std::string(kRefused) + R"(Ollama /api/chat HTTP 404 Not Found: {\"error\":\"x\"}")"},
      {test::PeerReply::json("{}"), kHi, R"("Réponse Ollama sans message.content")"},
      {test::PeerReply::json(R"({"message":{"content":5}})"), kHi, R"("Réponse Ollama sans message.content")"},
      {test::PeerReply::text(""), kHi, R"("Réponse runtime invalide: EOF while parsing a value at line 1 column 0")"},
  };
  std::size_t sent = 0;
  for (auto& c : cases) {
    if (c.reply) {
      peer->push(std::move(*c.reply));
      ++sent;
    }
    EXPECT_EQ(chat(c.args), R"({"id":1,"ok":false,"error":)" + c.answer + "}") << c.args;
  }
  EXPECT_EQ(peer->request_count(), sent) << "refused bodies are never sent";
  // This fails while the arguments are decoded, so the answer names the argument and the command
  // as well as the reader's own error, and the request count below stays the same.
  const auto missing = chat(R"({"model":"m","messages":[{"role":"user"}],"numCtx":4096})");
  EXPECT_NE(missing.find("invalid args `messages` for command `ollama_chat`"), std::string::npos) << missing;
  EXPECT_NE(missing.find("missing field `content`"), std::string::npos) << missing;
  EXPECT_EQ(peer->request_count(), sent);
}

TEST_F(OllamaCommands, ListsPassTheServersAnswerThrough) {
  const auto tags = json::parse(ask(R"({"id":2,"cmd":"ollama_models"})"));
  ASSERT_TRUE(tags.ok());
  // Both sides are parsed and written again, so spacing in the server's text cannot cause a
  // mismatch.
  EXPECT_EQ(json::to_compact(*tags->get("value")),
            json::to_compact(parsed(test::ollama_default_reply({"GET", "/api/tags", {}, ""}).body)));
  const auto ps = json::parse(ask(R"({"id":3,"cmd":"ollama_ps"})"));
  ASSERT_TRUE(ps.ok());
  EXPECT_EQ(*ps->get("value")->get("models")->as_array()[0].get("context_length"), json::Value(4096));

  // Unlike a chat refusal, a list refusal drops the server's body: "down" is absent from the
  // answer, which carries the code "net.status" instead.
  peer->push(test::PeerReply::text("down", 503));
  EXPECT_EQ(ask(R"({"id":4,"cmd":"ollama_models"})"),
            R"({"id":4,"ok":false,"error":")" + std::string(kRefused) + R"(Ollama /api/tags: HTTP 503 Service Unavailable","code":"net.status"})");
  peer->push(test::PeerReply::text("down", 500));
  EXPECT_EQ(ask(R"({"id":5,"cmd":"ollama_ps"})"),
            R"({"id":5,"ok":false,"error":")" + std::string(kRefused) + R"(Ollama /api/ps: HTTP 500 Internal Server Error","code":"net.status"})");
  test::PeerReply big = test::PeerReply::json("{}");
  // The lists have a cap of their own, separate from the chat one, and it is again exceeded by the
  // announced length alone.
  big.content_length = kOllamaListBodyCap + 1;
  peer->push(std::move(big));
  const auto capped = json::parse(ask(R"({"id":6,"cmd":"ollama_models"})"));
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(*capped->get_string("error"), net::http_too_large_text(kOllamaListBodyCap));
}

TEST_F(OllamaCommands, UnloadSendsTheKeepAliveZeroBody) {
  // A blank name is a success with nothing to do, answered null like a real unload.
  EXPECT_EQ(ask(R"({"id":1,"cmd":"ollama_unload","args":{"model":"   "}})"), R"({"id":1,"ok":true,"value":null})");
  EXPECT_EQ(peer->request_count(), 0u) << "a blank name sends nothing";
  EXPECT_EQ(ask(R"({"id":2,"cmd":"ollama_unload","args":{"model":" qwen3:4b "}})"),
            R"({"id":2,"ok":true,"value":null})");
  ASSERT_EQ(peer->request_count(), 1u);
  EXPECT_EQ(peer->requests()[0].path(), "/api/generate");
  // The name is tested for blankness but sent untrimmed, spaces included.
  EXPECT_EQ(peer->requests()[0].body, R"({"keep_alive":0,"model":" qwen3:4b ","prompt":"","stream":false})");
  peer->push(test::PeerReply::text("T", 404));
  EXPECT_EQ(ask(R"({"id":3,"cmd":"ollama_unload","args":{"model":"x"}})"),
            R"({"id":3,"ok":false,"error":")" + std::string(kRefused) + R"(Ollama unload HTTP 404 Not Found: T"})");
}

TEST_F(OllamaCommands, ASilentServerReleasesTheListRequestAfterTwentySeconds) {
  peer->push(test::PeerReply::silence());
  const auto start = std::chrono::steady_clock::now();
  // Called directly in this process and not through the tool, so the wait measured is the client's
  // own and `ask`'s limit plays no part.
  const auto ps = ollama_running_models();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ps.message(), "Aucune donnée reçue depuis 20 s.");
  EXPECT_EQ(ps.error().code, "net.silent");
  // The one-second margin below 20 s allows for timer slack; the upper bound leaves nine seconds
  // for a slow machine.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 29s) << "before the page's next refresh";
}

TEST_F(OllamaCommands, ACancelledChatStopsTheStandInsWait) {
  peer->push(test::PeerReply::silence());
  TaskControl control;
  // Just the model and messages are set; the other fields keep their defaults.
  RuntimeChatRequest request;
  request.model = "m";
  request.messages = {{"user", "hi", std::nullopt, std::nullopt, std::nullopt}};
  // Cancels once the request has arrived, so the chat is ended while it waits on the silent reply.
  std::thread canceller([&] {
    peer->wait_for_requests(1, 5s);
    control.cancel();
  });
  EXPECT_EQ(ollama_chat_send_cancellable(request, control).message(), "cancelled");
  canceller.join();
  EXPECT_TRUE(peer->wait_for_client_closes(1, 5s));
}

// curl's connection text without the milliseconds it took.
std::string without_timing(std::string text) {
  // For example " after 2 ms" is cut from "port 11434 after 2 ms: Couldn't", giving "port 11434:
  // Couldn't". The search for " ms" starts at " after " so an earlier match cannot be taken, and
  // the 3 added covers " ms" itself. Text lacking either part is returned unchanged.
  const auto at = text.find(" after ");
  const auto ms = text.find(" ms", at == std::string::npos ? 0 : at);
  if (at != std::string::npos && ms != std::string::npos) text.erase(at, ms + 3 - at);
  return text;
}

class OllamaSilent : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    if (!test::ollama_port_silent()) GTEST_SKIP() << "something listens on 127.0.0.1:11434";
  }
};

TEST_F(OllamaSilent, EveryRequestEndsWithTheClientsConnectionText) {
  const auto tags = ollama_list_models();
  ASSERT_FALSE(tags.ok());
  // These two looser checks print the raw message if they fail, before the timing is cut out for
  // the exact comparison.
  EXPECT_NE(tags.message().find("Couldn't connect to server"), std::string::npos) << tags.message();
  EXPECT_NE(tags.message().find("11434"), std::string::npos) << tags.message();
  const std::string text = without_timing(tags.message());
  EXPECT_EQ(text, "Failed to connect to 127.0.0.1 port 11434: Couldn't connect to server");
  EXPECT_EQ(tags.error().code, "net.connection");
  // The running list, the unload and the chat must all give the same text as the model list, apart
  // from the time taken.
  EXPECT_EQ(without_timing(ollama_running_models().message()), text);
  EXPECT_EQ(without_timing(ollama_unload_model("m").message()), text);
  RuntimeChatRequest request;
  request.model = "m";
  EXPECT_EQ(without_timing(ollama_chat_send(request).message()), text);
  test::LineProcess tool({MVD_IPC_TOOL});
  // The page reads it in French, naming the host, the client's words kept.
  const auto answer = tool.ask(R"({"id":1,"cmd":"ollama_models"})", 20000).value_or("");
  // The direct calls above give the client's English text; through the tool it is kept after the
  // French sentence, and the timing is removed from the whole JSON line.
  EXPECT_EQ(without_timing(answer), R"({"id":1,"ok":false,"error":"Connexion impossible à 127.0.0.1 : aucun serveur )"
                                    R"(n’accepte la connexion.\nDétails techniques : )" + text +
                                    R"(","code":"net.connection"})");
}

}  // namespace
}  // namespace mvd
