/*
 * Turns a tool name and its parsed arguments into one short text. tool_trace_arguments tests the
 * name against one tool family after another and returns from the first that matches. Text
 * arguments are read through trimmed_member, so a missing, non-string or blank value takes the
 * same fallback. No state passes from one call to the next.
 */
#include "agent/tools/tool_trace_text.hpp"

#include <algorithm>
#include <array>

#include "browser/browser_tool_names.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

namespace {

constexpr std::size_t kQueryCharacters = 80;

// The trimmed string member `key`; empty when it is absent or not a string.
std::string_view trimmed_member(const json::Value& args, std::string_view key) {
  const std::string* text = args.get_string(key);
  return text == nullptr ? std::string_view() : trim_unicode_space(*text);
}

// The first `count` code points of UTF-8 text, never ending inside one.
std::string_view first_characters(std::string_view text, std::size_t count) {
  // Continuation bytes (10xxxxxx) are not counted, so the cut lands on the lead byte of the first
  // character too many. With count 2, the four bytes of "aéb" are cut at i = 3, leaving the whole
  // "aé".
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_character && seen++ == count) return text.substr(0, i);
  }
  return text;
}

// The empty test is needed because all_of is true for an empty range.
bool is_action_id(std::string_view action) {
  return !action.empty() && std::all_of(action.begin(), action.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

template <std::size_t N>
bool is_one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string tool_trace_arguments(std::string_view name, const json::Value& args) {
  static constexpr std::array<std::string_view, 4> kFileTools = {"read_file", "read_range", "find_text",
                                                                 "search_files"};
  static constexpr std::array<std::string_view, 2> kWebTools = {"web_search", "fetch_page"};

  if (is_one_of(name, kFileTools)) {
    // A path wins over a query, so a search limited to a folder is logged by its path alone.
    if (std::string_view path = trimmed_member(args, "path"); !path.empty()) return "path=" + std::string(path);
    if (std::string_view query = trimmed_member(args, "query"); !query.empty()) {
      return "query=" + std::string(first_characters(query, kQueryCharacters));
    }
    return std::string(name);
  }
  if (is_one_of(name, kWebTools)) return std::string();
  if (name == "propose_patch") {
    const json::Value* edits = args.get("edits");
    // Counts array elements, not distinct paths; an absent or non-array "edits" gives "files=0".
    const std::size_t count = edits != nullptr && edits->is_array() ? edits->as_array().size() : 0;
    return "files=" + std::to_string(count);
  }
  if (name == "run_validation") {
    std::string_view action = trimmed_member(args, "action");
    return is_action_id(action) ? "action=" + std::string(action) : std::string("action unavailable");
  }
  if (browser::is_browser_tool(name)) {
    if (std::string_view tab = trimmed_member(args, "tab_id"); !tab.empty()) return "tab=" + std::string(tab);
    return std::string(name);
  }
  return std::string(name);
}

}  // namespace mvd
