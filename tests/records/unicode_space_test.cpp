// Folding white space runs into single blanks, over UTF-8 and stray bytes.
#include "records/unicode_space.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mvd {
namespace {

TEST(CollapseUnicodeSpace, FoldsRunsAndTrims) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n ", ""},
      {"a", "a"},
      {"  a  b\t\tc \n", "a b c"},
      {"\u00a0x\u2003\u3000y\u2028", "x y"},
      {"caf\u00e9  cr\u00e8me", "caf\u00e9 cr\u00e8me"},
      {"bad\xff  \xc3 byte", "bad\xff \xc3 byte"},  // stray bytes are kept, never spaces
      {"\xe2\x80", "\xe2\x80"},                      // a cut sequence is not a space
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mvd
