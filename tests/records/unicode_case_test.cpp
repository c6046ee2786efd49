#include "records/unicode_case.hpp"

#include <gtest/gtest.h>

#include "records/unicode_space.hpp"

namespace mvd {
namespace {

TEST(UnicodeLower, FullMappingInTheRootLocale) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"ÉCOLE Ça", "école ça"},
      {"IGNORE Config.YAML", "ignore config.yaml"},
      {"\xE1\xBA\x9E", "\xC3\x9F"},      // ẞ → ß
      {"\xC4\xB0", "i\xCC\x87"},         // İ → i + combining dot: the full mapping, no Turkish rule
      {"I", "i"},                        // the root locale keeps the dot
      {"ΣΑΣ", "σας"},                    // final sigma
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
}

TEST(UnicodeLower, KeepsInvalidBytes) {
  EXPECT_EQ(unicode_lower("A\xFF" "B\xC3"), "a\xFF" "b\xC3");
}

TEST(FoldFrenchAccents, OnlyTheLowerCaseLetters) {
  EXPECT_EQ(fold_french_accents("àâäçèéêëîïôöùûü"), "aaaceeeeiioouuu");
  EXPECT_EQ(fold_french_accents("ÉÀÇ ÿ ñ œ á"), "ÉÀÇ ÿ ñ œ á");
  EXPECT_EQ(fold_french_accents("fichier cité"), "fichier cite");
  // Folding comes first, so an upper-case letter stays accented once lowered.
  EXPECT_EQ(unicode_lower(fold_french_accents("FICHIER CITÉ")), "fichier cité");
  EXPECT_EQ(fold_french_accents("\xC3"), "\xC3");
}

TEST(SplitAtUnicodeSpace, AnyWhiteSpaceSeparates) {
  EXPECT_EQ(split_at_unicode_space("  a\tb\xC2\xA0" "c\xE2\x80\x83" "d\xE3\x80\x80 "),
            (std::vector<std::string_view>{"a", "b", "c", "d"}));
  EXPECT_EQ(split_at_unicode_space("x\xFFy z"), (std::vector<std::string_view>{"x\xFFy", "z"}));
  EXPECT_TRUE(split_at_unicode_space(" \n ").empty());
}

}  // namespace
}  // namespace mvd
