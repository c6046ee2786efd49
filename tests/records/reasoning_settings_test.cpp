/*
 * Checks how typed words map to effort levels and reasoning choices, ignoring case and surrounding
 * blanks.
 */
#include "records/reasoning_settings.hpp"

#include <gtest/gtest.h>

namespace mvd {
namespace {

TEST(ReasoningSettings, EffortWords) {
  // English and French words share levels, with or without accents. Anything unknown, such as
  // "max!", falls back to balanced without an error, as does an empty word.
  const std::vector<std::pair<std::string, EffortLevel>> cases = {
      {"  RaPiDe ", EffortLevel::fast},     {"fast", EffortLevel::fast},
      {"MAX", EffortLevel::max},            {"approfondi", EffortLevel::thorough},
      {"Thorough", EffortLevel::thorough},  {"\xC3\xA9quilibr\xC3\xA9", EffortLevel::balanced},
      {"equilibre", EffortLevel::balanced}, {"auto", EffortLevel::balanced},
      {"", EffortLevel::balanced},          {"max!", EffortLevel::balanced},
  };
  for (const auto& [word, level] : cases) EXPECT_EQ(parse_work_effort(word), level) << word;
}

TEST(ReasoningSettings, NativeReasoningWords) {
  // Unlike effort words, an unknown one is kept as invalid, trimmed but with its case intact: "
  // High " gives "High". An empty word means the provider's choice.
  const std::vector<std::pair<std::string, NativeReasoning>> cases = {
      {"ON", NativeReasoning::enabled()},         {"Off", NativeReasoning::disabled()},
      {" Default ", NativeReasoning::provider()}, {"", NativeReasoning::provider()},
      {"enabled", NativeReasoning::enabled()},    {"disabled", NativeReasoning::disabled()},
      {"provider", NativeReasoning::provider()},  {"  High ", NativeReasoning::invalid("High")},
  };
  for (const auto& [word, choice] : cases) EXPECT_EQ(parse_native_reasoning(word), choice) << word;
}

}  // namespace
}  // namespace mvd
