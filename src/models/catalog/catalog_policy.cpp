/*
 * Parses the payload into a generic JSON tree and walks it depth first until something forbidden
 * turns up. One table lists member names, the other fragments and prefixes of string values. Names
 * and texts are lower-cased before the comparison but the tables are not, so a new table entry
 * must be written in lower case to match at all.
 */
#include "models/catalog/catalog_policy.hpp"

#include <array>
#include <string>

#include "platform/ascii_text.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

using platform::ascii_lower;

// Whole names, compared after ASCII lower-casing.
constexpr std::array<std::string_view, 21> kForbiddenNames = {
    "cmd",          "dll",          "url",           "args",       "href",
    "shell",        "binary",       "script",        "command",    "dll_path",
    "registry",     "arguments",    "executable",    "powershell", "binary_path",
    "environment",  "download_url", "post_install",  "runtime_flags",
    "post_install_command",         "environment_variables"};

enum class Match { Contains, Prefix };
struct ValueRule {
  Match match;
  std::string_view text;
};
constexpr std::array<ValueRule, 5> kForbiddenValues = {{
    {Match::Contains, "powershell"},
    {Match::Contains, "cmd.exe"},
    {Match::Prefix, "file://"},
    {Match::Prefix, "ftp://"},
    {Match::Prefix, "http://"},
}};

// The whole name must match: "URL" is refused, while "license_url", which catalog models carry,
// passes.
bool is_forbidden_name(std::string_view name) {
  const std::string folded = ascii_lower(name);
  for (auto forbidden : kForbiddenNames)
    if (folded == forbidden) return true;
  return false;
}

bool is_forbidden_text(std::string_view text) {
  const std::string folded = ascii_lower(text);
  const std::string_view view = folded;
  for (const auto& rule : kForbiddenValues) {
    if (rule.match == Match::Contains ? view.find(rule.text) != view.npos : view.starts_with(rule.text))
      return true;
  }
  return false;
}

}  // namespace

bool has_forbidden_catalog_content(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::Object:
      for (const auto& member : value.as_object()) {
        if (is_forbidden_name(member.key)) return true;
        if (has_forbidden_catalog_content(member.value)) return true;
      }
      return false;
    case json::Kind::Array:
      for (const auto& element : value.as_array())
        if (has_forbidden_catalog_content(element)) return true;
      return false;
    case json::Kind::String: return is_forbidden_text(value.as_string());
    // These kinds hold no text; the name of the member that carries them was already judged by the
    // enclosing object.
    case json::Kind::Null:
    case json::Kind::Bool:
    case json::Kind::Number: return false;
  }
  return false;
}

Result<void> check_catalog_content_policy(std::string_view payload) {
  auto value = json::parse(payload);
  // Kept apart from the forbidden case, so the caller can tell a payload that does not parse from
  // one that was read and refused.
  if (!value) return Error("malformed");
  if (has_forbidden_catalog_content(*value)) return Error("command");
  return {};
}

}  // namespace mvd
