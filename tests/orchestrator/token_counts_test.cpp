// Token counts against a registered stand-in of the model's server: the
// batch limits refuse before any request, the measured counts and the
// all-or-nothing fallback, the root URL without its "/v1", the chat prompt's
// two requests, and a stalled server that ends the batch at its deadline
// with nothing sent after it.
#include <gtest/gtest.h>

#include <chrono>

#include "orchestrator/context_tokens.hpp"
#include "peers/scripted_http_peer.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/runtime_fixture.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
using test::PeerReply;
using test::PeerRequest;

// One token per word of the content (blank-separated).
PeerReply words_as_tokens(const PeerRequest& request) {
  // Any path other than /tokenize, or a body without a "content" string, gets a 404, so a
  // misdirected request shows up as a missing count.
  auto body = json::parse(request.body);
  if (request.path() != "/tokenize" || !body.ok() || !body->get_string("content")) return PeerReply::text("?", 404);
  json::Array tokens;
  bool in_word = false;
  for (char c : *body->get_string("content")) {
    // A token is added at the first non-blank byte of a word. Its value is its index, so "un deux
    // trois" answers [0,1,2]; the tests look only at the array's length.
    if (c != ' ' && !in_word) tokens.push_back(json::Value(static_cast<int>(tokens.size())));
    in_word = c != ' ';
  }
  return PeerReply::json(json::to_compact(json::Value(json::Object{{"tokens", json::Value(std::move(tokens))}})));
}

// Registers one available instance whose port is the scripted peer's, so counting for `model`
// reaches the peer. The peer is a member, hence already built when SetUp asks for its port.
class CountsOnStandIn : public test::RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    model = (data / "m.gguf").string();
    add_instance(model, InstanceState::available, "inst-1", peer.port());
  }
  // Rewrites the first registered instance. The registry lock is held only until this returns, so
  // it is free again when the test calls the counting functions. at(0) throws if nothing is
  // registered.
  void set_endpoint(const std::string& endpoint) {
    auto reg = lock_instance_registry();
    reg.entries().at(0).endpoint = endpoint;
  }

  test::ScriptedHttpPeer peer;
  std::string model;
};

TEST(TokenEstimates, CountCharactersNotBytes) {
  // The rows pin one token per four characters, rounded up: 4 characters give 1, 5 give 2, 9 give
  // 3, and an empty text gives 0.
  const std::vector<std::pair<std::string, std::uint64_t>> rows = {
      {"", 0}, {"a", 1}, {"abcd", 1}, {"abcde", 2}, {"abcdefgh", 2}, {"abcdefghi", 3},
      {"éééé", 1},        // eight bytes, four characters
      {"ééééé", 2},       // ten bytes, five characters
      {"\xF0\x9F\x98\x80", 1},  // one four-byte character
  };
  for (const auto& [text, tokens] : rows) EXPECT_EQ(estimate_text_tokens(std::string_view(text)), tokens) << text;
  // The overload for a whole batch must agree with the one for a single text, position by
  // position.
  std::vector<std::string> texts;
  std::vector<std::uint64_t> expected;
  for (const auto& [text, tokens] : rows) {
    texts.push_back(text);
    expected.push_back(tokens);
  }
  EXPECT_EQ(estimate_text_tokens(texts), expected);
  // The largest 64-bit count must come out digit for digit; passing through a double would round
  // it to 18446744073709551616.
  EXPECT_EQ(serialize_token_counts({{0, 3, 18446744073709551615ull}, true}),
            R"({"counts":[0,3,18446744073709551615],"measured":true})");
}

TEST_F(CountsOnStandIn, TheBatchLimitsRefuseBeforeAnyRequest) {
  peer.set_handler(words_as_tokens);
  struct Row {
    const char* name;
    std::vector<std::string> texts;
    bool refused;
  };
  std::string two_byte;
  // 700,000 characters of two bytes make 1,400,000 bytes, within the accepted total.
  for (int i = 0; i < 700'000; ++i) two_byte += "é";
  // Each limit is tried at its last accepted value and one past it: 202 and 203 texts, 2,000,000
  // and 2,000,001 bytes. The byte limit applies to the sum of the batch, as the rows with two
  // texts show.
  const std::vector<Row> rows = {
      {"203 empty texts", std::vector<std::string>(203), true},
      {"2,000,001 bytes", {std::string(1'000'000, 'a'), std::string(1'000'001, 'b')}, true},
      {"one text of 2,000,001 bytes", {std::string(2'000'001, 'a')}, true},
      {"202 empty texts", std::vector<std::string>(202), false},
      {"2,000,000 bytes", {std::string(1'000'000, 'a'), std::string(1'000'000, 'b')}, false},
      {"700,000 two-byte characters", {two_byte}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The peer's count runs on across the rows, so each row compares against its own starting
    // point.
    const auto before = peer.request_count();
    const auto counts = context_token_counts(model, row.texts);
    if (row.refused) {
      ASSERT_FALSE(counts.ok());
      EXPECT_EQ(counts.message(), "Lot de comptage trop volumineux");
      EXPECT_EQ(peer.request_count(), before);
      continue;
    }
    ASSERT_TRUE(counts.ok()) << counts.message();
    EXPECT_TRUE(counts->measured);
    EXPECT_EQ(counts->counts.size(), row.texts.size());
    // Each text costs one request, even an empty one: 202 empty texts make 202 requests.
    EXPECT_EQ(peer.request_count() - before, row.texts.size());
  }
  // The stand-in counted one word per long text.
  EXPECT_EQ(context_token_counts(model, {std::string(1'000'000, 'a'), "deux mots"})->counts,
            (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(CountsOnStandIn, MeasuredCountsComeFromTheServersRootInOrder) {
  peer.set_handler(words_as_tokens);
  // A base URL ending in "/v1/" is asked without either.
  set_endpoint(peer.base_url() + "/v1/");
  EXPECT_EQ(local_server_root_url(model), peer.base_url());
  // The blank before the model path and the tab after it must not prevent the match with the
  // registered instance. "un deux trois" has 13 characters, so an estimate would be 4 instead of
  // the measured 3.
  const auto counts = context_token_counts(" " + model + "\t", {"un", "", "un deux trois", "é é"});
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(*counts, (TokenCounts{{1, 0, 3, 2}, true}));
  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/tokenize");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Bodies are compared as exact text, so key order matters, and "é" must travel as raw UTF-8, not
  // as an escape.
  EXPECT_EQ(seen[0].body, R"({"add_special":false,"content":"un"})");
  EXPECT_EQ(seen[3].body, R"({"add_special":false,"content":"é é"})");

  // Every trailing "/v1" goes.
  set_endpoint(peer.base_url() + "/v1/v1");
  EXPECT_EQ(local_server_root_url(model), peer.base_url());
  // With a running server an empty batch counts as measured; without one it does not, as
  // NoRunningServerGivesEstimatesWithoutARequest checks.
  EXPECT_EQ(context_token_counts(model, {})->measured, true);
  EXPECT_EQ(peer.request_count(), 4u) << "an empty batch sends nothing";
}

TEST_F(CountsOnStandIn, OneTextWithoutACountMakesEveryCountAnEstimate) {
  struct Row {
    const char* name;
    PeerReply second;
  };
  // The status 500 row carries a valid tokens array on purpose: the status alone must disqualify
  // the answer.
  const std::vector<Row> rows = {
      {"status 500", PeerReply::json(R"({"tokens":[1]})", 500)},
      {"not JSON", PeerReply::text("tokens: 1")},
      {"no tokens array", PeerReply::json(R"({"tokens":3})")},
      {"connection closed", PeerReply::close()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = peer.request_count();
    // The first text is answered with five tokens while its estimate is 2. Expecting {2, 3, 1}
    // below thus proves that a good count is dropped once a later one fails.
    peer.push(PeerReply::json(R"({"tokens":[7,8,9,10,11]})"));
    peer.push(row.second);
    const auto counts = context_token_counts(model, {"abcde", "abcdefghi", "a"});
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(*counts, (TokenCounts{{2, 3, 1}, false}));
    EXPECT_EQ(peer.request_count() - before, 2u) << "the text after the failure is not sent";
  }
  // An empty tokens array is a measured 0.
  peer.push(PeerReply::json(R"({"tokens":[]})"));
  // The estimate for these 13 characters would be 4, so a 0 marked as measured shows that an empty
  // array is not taken for a failure.
  EXPECT_EQ(*context_token_counts(model, {"quelque chose"}), (TokenCounts{{0}, true}));
}

TEST_F(CountsOnStandIn, NoRunningServerGivesEstimatesWithoutARequest) {
  EXPECT_EQ(*context_token_counts((data / "other.gguf").string(), {"abcde"}), (TokenCounts{{2}, false}));
  EXPECT_EQ(*context_token_counts((data / "other.gguf").string(), {}), (TokenCounts{{}, false}));
  // From here the instance is still the one registered for `model`, but no longer running, which
  // must look the same as an unknown model.
  kill_entry(0);
  EXPECT_EQ(local_server_root_url(model), std::nullopt);
  EXPECT_EQ(*context_token_counts(model, {"abcde"}), (TokenCounts{{2}, false}));
  EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(CountsOnStandIn, ASlowServerEndsTheBatchAtItsDeadlineAndNothingFollows) {
  // Each answer takes 1.3 s, well under the request limit: three texts are
  // done at 3.9 s, leaving a loaded machine more than a second before the
  // deadline; the fourth is cut at 5 s and the other six are never sent.
  peer.set_handler([](const PeerRequest& r) {
    PeerReply reply = words_as_tokens(r);
    reply.delay = 1300ms;
    return reply;
  });
  const auto start = std::chrono::steady_clock::now();
  const auto counts = context_token_counts(model, std::vector<std::string>(10, "abcde"));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(counts.ok());
  // The peer would count one token for "abcde" and the estimate is 2, so ten 2s show that the
  // three answers received in time were discarded too.
  EXPECT_EQ(*counts, (TokenCounts{std::vector<std::uint64_t>(10, 2), false}));
  EXPECT_LT(took, 7s);
  EXPECT_GE(took, 4900ms) << "cut at the deadline";
  EXPECT_TRUE(peer.wait_for_client_closes(1, 30s)) << "the cut request's connection was left open";
  // The pause is longer than one 1.3 s answer, so a fifth request sent late would still be seen.
  // The four counted include the one that was cut.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(peer.request_count(), 4u);
}

TEST_F(CountsOnStandIn, AServerThatNeverAnswersCostsTwoSecondsARequest) {
  peer.set_handler([](const PeerRequest&) { return PeerReply::silence(); });
  const auto start = std::chrono::steady_clock::now();
  const auto counts = context_token_counts(model, {"abcde", "a"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(*counts, (TokenCounts{{2, 1}, false}));
  // One request is given up after about 2 s. The upper bound of 4 s rules out a second wait of the
  // same length, and the request count confirms that "a" was never sent.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(peer.request_count(), 1u);
}

TEST_F(CountsOnStandIn, AChatPromptIsTemplatedThenTokenized) {
  // Pushed replies are used in order: the first answers /apply-template, the second /tokenize. The
  // second request must carry the prompt text of the first reply.
  peer.push(PeerReply::json(R"({"prompt":"<s>system: S\nuser: U\nassistant:"})"));
  peer.push(PeerReply::json(R"({"tokens":[1,2,3,4,5,6]})"));
  EXPECT_EQ(measure_chat_prompt_tokens(model, "S", "U \"é\""), 6u);
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/apply-template");
  EXPECT_EQ(seen[0].body,
            R"({"add_generation_prompt":true,"chat_template_kwargs":{"enable_thinking":false},)"
            R"("messages":[{"content":"S","role":"system"},{"content":"U \"é\"","role":"user"}]})");
  EXPECT_EQ(seen[1].target, "/tokenize");
  EXPECT_EQ(seen[1].body, R"({"add_special":false,"content":"<s>system: S\nuser: U\nassistant:"})");

  // A template answer without a prompt text asks nothing more.
  peer.push(PeerReply::json(R"({"prompt":7})"));
  EXPECT_EQ(measure_chat_prompt_tokens(model, "S", "U"), std::nullopt);
  // The body holds a usable prompt, so only the status 400 can make this call fail.
  peer.push(PeerReply::json(R"({"prompt":"p"})", 400));
  EXPECT_EQ(measure_chat_prompt_tokens(model, "S", "U"), std::nullopt);
  // Two requests from the first call and one from each failed call: neither failure went on to
  // /tokenize.
  EXPECT_EQ(peer.request_count(), 4u);
  // Without a running server there is no estimate to fall back on, unlike context_token_counts:
  // the result is empty.
  EXPECT_EQ(measure_chat_prompt_tokens((data / "none.gguf").string(), "S", "U"), std::nullopt);
  EXPECT_EQ(peer.request_count(), 4u);
}

}  // namespace
}  // namespace mvd
