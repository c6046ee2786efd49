/*
 * Parses three-part version texts and compares them as numbers.
 */
#include "updater/update_version.hpp"

#include <charconv>

#include "records/unicode_space.hpp"

namespace mvd::updater {
namespace {

std::optional<std::uint64_t> parse_part(std::string_view part) {
  // from_chars takes no "+", so one is dropped by hand; "++1" and "-1" still fail below.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = part.data() + part.size();
  auto [ptr, ec] = std::from_chars(part.data(), end, value);
  // Catches both overflow and leftovers: "11-beta" stops at the "-", before end.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = trim_unicode_space(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    if ((dot == std::string_view::npos) != (i == 2)) return std::nullopt;
    auto value = parse_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    text = i == 2 ? std::string_view() : text.substr(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

bool version_older(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  return va && vb && *va < *vb;
}

}  // namespace mvd::updater
