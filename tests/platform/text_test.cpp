/*
 * Checks how the platform text helpers treat bytes outside ASCII. The UTF-8 check accepts or
 * refuses a string as a whole, the text read of an environment variable yields a value only when
 * it is valid UTF-8 while the byte read returns it as it is, and the case helpers change ASCII
 * letters alone. The tests share no state; the environment one sets or unsets the names it reads
 * through a ScopedEnv.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/ascii_text.hpp"
#include "platform/environment.hpp"
#include "platform/utf8.hpp"
#include "support/scoped_env.hpp"

TEST(Utf8, AcceptsWellFormedTextAndRefusesEveryIllFormedSequence) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The long ASCII rows put the deciding bytes after 16, 8 and 17 plain ones, so a check that
  // skips ASCII in blocks must still examine what follows the last block.
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"d\xc3\xa9j\xc3\xa0", true},          // déjà
      {"\xe2\x80\x83", true},                // U+2003
      {"\xf0\x9f\x98\x80", true},            // U+1F600
      {"\xf4\x8f\xbf\xbf", true},            // U+10FFFF
      {"\xc3", false},                       // cut short
      {"\xe2\x80", false},                   // cut short
      {"\x80", false},                       // lone continuation
      {"\xc0\xaf", false},                   // overlong "/"
      {"\xe0\x80\xaf", false},               // overlong
      {"\xf0\x80\x80\xaf", false},           // overlong
      {"\xed\xa0\x80", false},               // surrogate U+D800
      {"\xf4\x90\x80\x80", false},           // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"ok\xc3\x28", false},                 // bad continuation
      {"0123456789abcdef\xff", false},         // after whole ASCII words
      {"abcdefgh\xc3", false},                 // cut short after a word
      {std::string(17, 'a') + "\xc3\xa9" + std::string(9, 'b'), true},
  };
  for (const auto& c : cases) EXPECT_EQ(mvd::platform::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Environment, TextValuesMustBeValidUtf8) {
  mvd::test::ScopedEnv env;
  env.set("MVD_TEST_PLAIN", "  caf\xc3\xa9 ").set("MVD_TEST_BAD", "caf\xe9").set("MVD_TEST_EMPTY", "");
  env.unset("MVD_TEST_UNSET");
  EXPECT_EQ(mvd::platform::env_text("MVD_TEST_PLAIN"), "  caf\xc3\xa9 ");
  // Set but empty gives an empty string, which differs from the missing value expected for an
  // unset name.
  EXPECT_EQ(mvd::platform::env_text("MVD_TEST_EMPTY"), "");
  EXPECT_FALSE(mvd::platform::env_text("MVD_TEST_BAD").has_value());
  // A lone E9 opens a three-byte sequence that never continues, so the text read refuses it and
  // only the byte read can return it.
  EXPECT_EQ(mvd::platform::env_bytes("MVD_TEST_BAD"), "caf\xe9");
  EXPECT_FALSE(mvd::platform::env_text("MVD_TEST_UNSET").has_value());
  EXPECT_FALSE(mvd::platform::env_bytes("MVD_TEST_UNSET").has_value());
}

TEST(AsciiText, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(mvd::platform::ascii_lower("Qwen3-8B.GGUF"), "qwen3-8b.gguf");
  // The second bytes of É (89) and é (A9) differ by 0x20, just as ASCII cases do, so folding byte
  // by byte without a letter range would corrupt them. The characters [ and @ sit directly beside
  // Z and A and catch a range that is one too wide.
  EXPECT_EQ(mvd::platform::ascii_lower("\xC3\x89t\xC3\xA9 [Z@]"), "\xC3\x89t\xC3\xA9 [z@]");  // É stays
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Model.GGUF", "model.gguf", true},
      {"model.gguf", "model.ggu", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {"\xC3\x89", "\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mvd::platform::ascii_iequal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
