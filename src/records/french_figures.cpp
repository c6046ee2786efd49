/*
 * Writes numbers through std::to_chars, which ignores the locale, then swaps the point for a
 * comma; seconds_text uses decimal_comma only for fractional seconds.
 */
#include "records/french_figures.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace mvd {

std::string decimal_comma(double value, int places) {
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
  if (ec != std::errc()) return "0";
  std::string out(text, end);
  std::replace(out.begin(), out.end(), '.', ',');
  // Drops the sign of a value rounded to zero: -0.04 with one place gives "0,0".
  if (out.starts_with('-') && out.find_first_not_of("0,", 1) == std::string::npos) out.erase(0, 1);
  return out;
}

std::string seconds_text(std::int64_t ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return decimal_comma(static_cast<double>(ms) / 1000.0, 1) + " s";
}

}  // namespace mvd
