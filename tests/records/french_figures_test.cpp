/*
 * Pins French number texts: a comma for the decimals, and delays given in milliseconds shown in
 * seconds, with decimals only where needed.
 */
#include "records/french_figures.hpp"

#include <gtest/gtest.h>

namespace mvd {
namespace {

TEST(FrenchFigures, DecimalsTakeACommaWhateverTheValue) {
  // -0.04 rounds to zero and must lose its sign; 1e17 must stay in plain digits.
  const struct {
    double value;
    int places;
    const char* text;
  } cases[] = {{7.44, 1, "7,4"}, {45.126, 2, "45,13"}, {30.0, 1, "30,0"}, {12.0, 0, "12"},
               {-0.04, 1, "0,0"}, {-2.5, 1, "-2,5"}, {1e17, 1, "100000000000000000,0"}};
  for (const auto& c : cases) EXPECT_EQ(decimal_comma(c.value, c.places), c.text) << c.value;
}

TEST(FrenchFigures, DelaysReadInSeconds) {
  EXPECT_EQ(seconds_text(20000), "20 s");
  EXPECT_EQ(seconds_text(1500), "1,5 s");
  EXPECT_EQ(seconds_text(0), "0 s");
}

}  // namespace
}  // namespace mvd
