/*
 * Reads the list of folders in which changes may be applied, from an environment variable or else
 * from a text file. Two plain splitters do the parsing and apply_sandbox_roots picks the source;
 * nothing is cached, so an edit to the file counts from the next call.
 */
#include "agent/tasks/apply_sandbox.hpp"

#include <string>

#include "app/data_dir.hpp"
#include "platform/atomic_file.hpp"
#include "platform/environment.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

std::vector<std::string> sandbox_roots_from_env_value(std::string_view value) {
  std::vector<std::string> roots;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = value.find(':', start);
    const std::string_view piece = value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // "/a::/b:" gives "/a" and "/b". Spaces around an entry are kept here, unlike in the file
    // form.
    if (!piece.empty()) roots.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return roots;
}

std::vector<std::string> sandbox_roots_from_file_text(std::string_view text) {
  std::vector<std::string> roots;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a line feed ends at the text's size; start then becomes size + 1, which
    // ends the loop.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim_unicode_space(text.substr(start, end - start));
    // The line is already trimmed, so an indented "#" line is skipped too.
    if (!line.empty() && line.front() != '#') roots.emplace_back(line);
    start = end + 1;
  }
  return roots;
}

std::vector<std::string> apply_sandbox_roots() {
  // A value that is not UTF-8 counts as unset, as for every variable the
  // program reads; an empty one is still the (empty) list.
  if (auto value = platform::env_text(std::string(env::apply_sandbox.variable).c_str()))
    return sandbox_roots_from_env_value(*value);
  auto file = app_data_path(env::apply_sandbox.default_item);
  if (!file) return {};
  auto read = platform::read_regular_file(*file);
  if (!read) return {};
  return sandbox_roots_from_file_text(read->bytes);
}

}  // namespace mvd
