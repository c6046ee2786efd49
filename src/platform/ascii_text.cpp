/*
 * Folds letters one byte at a time without consulting the locale, so "GPU" equals "gpu" but "É"
 * does not equal "é".
 */
#include "platform/ascii_text.hpp"

namespace mvd::platform {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool ascii_digits(std::string_view text) {
  // The loop alone would accept empty text, so it is refused first.
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace mvd::platform
