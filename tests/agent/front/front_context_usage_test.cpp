// The front turn's context usage from hand-counted fixtures: estimates of
// (characters + 3) / 4, parts scaled to the reported prompt tokens with
// halves rounded up, the rounding's difference and the completion tokens
// put on the conversation.
#include <gtest/gtest.h>

#include <numeric>

#include "agent/front/front_context_usage.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

std::uint64_t sum_of(const FrontContextUsage& u) {
  return std::accumulate(u.parts.begin(), u.parts.end(), std::uint64_t{0},
                         [](std::uint64_t s, const ContextUsagePart& p) { return s + p.tokens; });
}

std::vector<std::pair<std::string, std::uint64_t>> parts_of(const FrontContextUsage& u) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& p : u.parts) out.emplace_back(p.key, p.tokens);
  return out;
}

// Hand count: system 100 chars → 25; app state 32 chars compact → 8, of
// which the overview's 9 chars → 3; pinned 4 → 1; memory 8 → 2; system part
// 25 − 8 − 2 − 1 = 14; messages "hello" → 2 + 4 and "" → 0 + 4; one image
// 256. Estimated total 291.
struct Fixture {
  std::string system = std::string(100, 'S');
  json::Value app = parsed(R"({"workspace_overview":{"f":"x"}})");
  std::vector<FrontConversationMessage> messages{{"user", "hello"}, {"assistant", ""}};
  std::string memory = "abcdefgh";
  std::string pinned = "abcd";

  FrontContextUsage usage(std::string_view response, std::uint32_t limit = 4096, std::size_t images = 1) const {
    return front_context_usage(parsed(response), limit, system, app, messages, images, memory, pinned);
  }
};

TEST(FrontContextUsage, NothingReportedGivesTheEstimate) {
  const auto u = Fixture().usage(R"({"message":{"role":"assistant","content":"ok"}})");
  EXPECT_FALSE(u.measured);
  EXPECT_TRUE(u.breakdown_estimated);
  EXPECT_EQ(u.prompt_tokens, 291u);
  EXPECT_EQ(u.completion_tokens, 0u);
  EXPECT_EQ(u.used_tokens, 291u);
  EXPECT_EQ(u.context_limit, 4096u);
  EXPECT_DOUBLE_EQ(u.percent, 291.0 / 4096.0 * 100.0);
  const std::vector<std::pair<std::string, std::uint64_t>> want{
      {"system", 14}, {"app", 5}, {"workspace", 3}, {"pinned", 1}, {"memory", 2}, {"conversation", 10}, {"images", 256}};
  EXPECT_EQ(parts_of(u), want);
  EXPECT_EQ(u.parts[6].label, "Images & dynamic context");
  EXPECT_EQ(u.parts[1].label, "App state & rules");
}

TEST(FrontContextUsage, OllamaCountsAreMeasured) {
  const auto u = Fixture().usage(R"({"prompt_eval_count":1000,"eval_count":200,"message":{"content":"x"}})");
  EXPECT_TRUE(u.measured);
  EXPECT_EQ(u.prompt_tokens, 1000u);
  EXPECT_EQ(u.completion_tokens, 200u);
  EXPECT_EQ(u.used_tokens, 1200u);
  EXPECT_EQ(sum_of(u), 1200u);
  EXPECT_DOUBLE_EQ(u.percent, 1200.0 / 4096.0 * 100.0);
}

TEST(FrontContextUsage, OpenAiUsageAloneIsMeasuredAndScales) {
  // Exactly twice the estimate: every part doubles, the completion goes on
  // the conversation.
  const auto u = Fixture().usage(R"({"usage":{"prompt_tokens":582,"completion_tokens":9}})");
  EXPECT_TRUE(u.measured);
  const std::vector<std::pair<std::string, std::uint64_t>> want{
      {"system", 28}, {"app", 10}, {"workspace", 6}, {"pinned", 2}, {"memory", 4}, {"conversation", 29}, {"images", 512}};
  EXPECT_EQ(parts_of(u), want);
  EXPECT_EQ(u.used_tokens, 591u);
}

TEST(FrontContextUsage, ReportedCountsMustBeUnsignedIntegers) {
  struct Row {
    const char* response;
    bool measured;
    std::uint64_t prompt, completion;
  };
  const Row rows[] = {
      {R"({"prompt_eval_count":-1,"usage":{"prompt_tokens":300}})", true, 300, 0},
      {R"({"prompt_eval_count":300.0,"eval_count":"5"})", false, 291, 0},
      {R"({"prompt_eval_count":300,"usage":{"prompt_tokens":7,"completion_tokens":4}})", true, 300, 4},
      {R"([1,2])", false, 291, 0},
  };
  for (const auto& r : rows) {
    const auto u = Fixture().usage(r.response);
    EXPECT_EQ(u.measured, r.measured) << r.response;
    EXPECT_EQ(u.prompt_tokens, r.prompt) << r.response;
    EXPECT_EQ(u.completion_tokens, r.completion) << r.response;
    EXPECT_EQ(sum_of(u), u.used_tokens) << r.response;
  }
}

TEST(FrontContextUsage, SixImagesCountAsFour) {
  const auto u = Fixture().usage("{}", 4096, 6);
  ASSERT_EQ(u.parts.back().key, "images");
  EXPECT_EQ(u.parts.back().tokens, 1024u);
  EXPECT_EQ(u.prompt_tokens, 291u - 256u + 1024u);
}

TEST(FrontContextUsage, EmptyPartsAreLeftOutAndALimitOfZeroGivesZeroPercent) {
  const auto u = front_context_usage(parsed(R"({"prompt_eval_count":50})"), 0, "system prompt text",
                                     parsed(R"({"app":{}})"), {{"user", "salut"}}, 0, "", "  ");
  EXPECT_DOUBLE_EQ(u.percent, 0.0);
  for (const auto& p : u.parts) {
    EXPECT_NE(p.key, "images");
    EXPECT_NE(p.key, "memory");
    EXPECT_NE(p.key, "workspace");
  }
  EXPECT_EQ(sum_of(u), 50u);
}

TEST(FrontContextUsage, RoundingUpIsTakenBackFromTheConversation) {
  // app (null → "null") 1, pinned 1, one empty message 4: E = 6. T = 3:
  // app and pinned round 0.5 up to 1 each, the conversation 2; the one
  // token too many comes off the conversation.
  const std::vector<FrontConversationMessage> one{{"user", ""}};
  auto u = front_context_usage(parsed(R"({"usage":{"prompt_tokens":3}})"), 100, "", json::Value(), one, 0, "", "a");
  std::vector<std::pair<std::string, std::uint64_t>> want{{"app", 1}, {"pinned", 1}, {"conversation", 1}};
  EXPECT_EQ(parts_of(u), want);
  EXPECT_EQ(sum_of(u), 3u);

  // No conversation to take it from: it stays at 0, then the completion
  // tokens are added.
  u = front_context_usage(parsed(R"({"prompt_eval_count":1,"eval_count":5})"), 100, "", json::Value(), {}, 0, "",
                          "a");
  want = {{"app", 1}, {"pinned", 1}, {"conversation", 5}};
  EXPECT_EQ(parts_of(u), want);
  EXPECT_EQ(u.used_tokens, 6u);
}

TEST(FrontContextUsage, CharactersNotBytes) {
  // Eight "é" are 16 bytes but 8 characters: (8 + 3) / 4 = 2 tokens.
  const auto u = front_context_usage(parsed("{}"), 100, "", json::Object{}, {}, 0, "éééééééé", "");
  // "{}" compact is 2 characters → 1 app token.
  std::vector<std::pair<std::string, std::uint64_t>> want{{"app", 1}, {"memory", 2}};
  EXPECT_EQ(parts_of(u), want);
}

}  // namespace
}  // namespace mvd
