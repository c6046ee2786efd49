// The program's figures in French sentences: a decimal comma whatever the
// locale, and delays in seconds. Every native text that writes a size, a
// speed or a duration for the user takes its number from here.
#pragma once

#include <cstdint>
#include <string>

namespace mvd {

// Fixed decimals with a decimal comma: (7.44, 1) is "7,4"; a value that
// cannot be written reads "0".
std::string decimal_comma(double value, int places);

// A delay in seconds: 20000 ms is "20 s", 1500 ms "1,5 s".
std::string seconds_text(std::int64_t ms);

}  // namespace mvd
