/*
 * Text and number helpers for the saved stores; none opens a file, and the counter passed in is
 * the only state changed.
 */
#include "stores/saved_entries.hpp"

#include <unistd.h>

#include <chrono>

#include "records/unicode_space.hpp"

namespace mvd {

std::string workspace_key(std::string_view folder) {
  const std::string_view trimmed = trim_unicode_space(folder);
  std::string key;
  key.reserve(trimmed.size());
  for (char c : trimmed) {
    const bool separator = c == '/' || c == '\\';
    if (separator) {
      // A separator is added only after another character, so "C:\a//b/" becomes "C:/a/b/" here
      // and loses its last "/" below.
      if (key.empty() || key.back() != '/') key.push_back('/');
    } else {
      key.push_back(c);
    }
  }
  while (!key.empty() && key.back() == '/') key.pop_back();
  // "/" alone ends as the empty key, just as blank input does.
  return key;
}

std::string new_entry_number(std::atomic<std::uint64_t>& counter) {
  const std::uint64_t count = counter.fetch_add(1);
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::uint64_t ns = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
  return std::to_string(::getpid()) + "-" + std::to_string(ns) + "-" + std::to_string(count);
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are skipped: "é" (C3 A9) counts as 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace mvd
