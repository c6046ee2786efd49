/*
 * Reads labels out of model file names by plain text search, without opening a file. The
 * quantisation label is searched in an upper-cased copy, the base name and parameter size in
 * lower-cased ones, so letter case in a name does not matter. The functions share no state and can
 * be called in any order.
 */
#include "models/catalog/file_name_labels.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <system_error>

#include "platform/ascii_text.hpp"

namespace mvd {

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view last_path_component(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string quant_label_from_file_name(std::string_view name) {
  const std::string upper = ascii_upper(name);
  // Order decides here: "UD-Q4_K_M" contains "Q4_K_M", so the longer label has to be tried first.
  for (const auto label : kQuantLabels)
    if (upper.find(label) != std::string::npos) return std::string(label);
  return std::string(kQuantFallbackLabel);
}

std::string model_base_name(std::string_view name) {
  std::string text = platform::ascii_lower(last_path_component(name));
  if (text.ends_with(".gguf")) text.resize(text.size() - 5);
  for (const auto suffix : kQuantSuffixes) {
    // The suffix must leave at least one character, so that the separator can be read:
    // "foo-7b-q4_k_m" becomes "foo-7b", while a bare "q4_k_m" stays whole.
    if (text.size() <= suffix.size() || !text.ends_with(suffix)) continue;
    const char before = text[text.size() - suffix.size() - 1];
    if (before == '-' || before == '_') {
      text.resize(text.size() - suffix.size() - 1);
      break;
    }
  }
  return text;
}

float parameter_billion_from_file_name(std::string_view name) {
  const std::string text = platform::ascii_lower(name);
  float best = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) ++end;
    if (end >= text.size()) break;
    // A figure counts only when "b" follows it directly: "qwen2.5-7b" skips 2.5 and gives 7.
    if (text[end] == 'b') {
      float value = 0;
      const char* first = text.data() + i;
      const char* last = text.data() + end;
      const auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::fixed);
      // "1.2.3" stops short of its end: not a number.
      if (ec == std::errc() && ptr == last && value > best) best = value;
    }
    i = end + 1;
  }
  return best;
}

std::string size_label(float billions) {
  if (std::fabs(billions - 0.5f) < 0.01f) return "0.5B";
  const float whole = std::round(billions);
  if (std::fabs(billions - whole) < 0.01f) {
    std::uint32_t n = 0;
    // Converting a float beyond the integer's range is undefined, so large values stop at
    // 4294967295; negative whole values print as "0B".
    if (whole >= 4294967295.0f) n = 4294967295u;
    else if (whole > 0) n = static_cast<std::uint32_t>(whole);
    return std::to_string(n) + "B";
  }
  char buf[48];
  const auto res = std::to_chars(buf, buf + sizeof buf, billions);
  return std::string(buf, res.ptr) + "B";
}

}  // namespace mvd
