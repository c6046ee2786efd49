// Version texts: what parses, and the numeric order.
#include <gtest/gtest.h>

#include "updater/update_version.hpp"

namespace mvd::updater {
namespace {

// Whole optionals are compared, so a refused text must give nullopt, not a zero version. The
// accepted rows show what is forgiven: repeated leading v's, outer white space and one plus sign
// per part. 18446744073709551615 is the largest 64-bit value, and one more is refused rather than
// wrapped to 0.
TEST(UpdateVersion, ParsesExactlyThreeUnsignedParts) {
  const struct {
    const char* text;
    std::optional<Version> parsed;
  } rows[] = {
      {"1.2.3", Version{1, 2, 3}},
      {"v1.2.3", Version{1, 2, 3}},
      {"vv1.2.3", Version{1, 2, 3}},
      {" 1.2.3 ", Version{1, 2, 3}},
      {"\xe2\x80\x83v0.10.0\n", Version{0, 10, 0}},  // an em space
      {"+1.+2.3", Version{1, 2, 3}},
      {"18446744073709551615.0.0", Version{18446744073709551615ull, 0, 0}},
      {"V1.2.3", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-beta", std::nullopt},
      {"1.2.", std::nullopt},
      {".1.2", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"1.+.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"1.++2.3", std::nullopt},
      {"1. 2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_version(row.text), row.parsed) << '"' << row.text << '"';
}

// Comparing as text would put 0.10.0 before 0.9.0, because '1' sorts before '9'. An unparsable
// side gives false in both directions, so false alone does not mean newer or equal.
TEST(UpdateVersion, OlderComparesNumbersAndNeedsBothToParse) {
  const struct {
    const char* a;
    const char* b;
    bool older;
  } rows[] = {
      {"0.9.0", "0.10.0", true},   {"0.10.0", "0.9.0", false}, {"1.2.3", "1.2.3", false},
      {"0.3.9", "v0.3.10", true},  {"1.9.9", "2.0.0", true},   {"1.2.3", "1.2.x", false},
      {"1.2.x", "1.2.3", false},   {"0.3.10", "0.3.11", true}, {"0.3.11", "0.3.10", false},
  };
  for (const auto& row : rows) EXPECT_EQ(version_older(row.a, row.b), row.older) << row.a << " < " << row.b;
}

}  // namespace
}  // namespace mvd::updater
