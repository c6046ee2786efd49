/*
 * Turns the arguments of a tool call into a JSON object: an object is copied as it is, a text is
 * parsed once its fence is gone, and all else ends in the error.
 */
#include "agent/tools/tool_arguments.hpp"

#include <string>
#include <string_view>

#include "records/json/parse.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

namespace {

std::string_view strip_fence(std::string_view text) {
  text = trim_white_space(text);
  // The longer opener is tested first, because "```json" also starts with "```" and would leave
  // "json" in front of the object.
  if (text.starts_with("```json")) text.remove_prefix(7);
  else if (text.starts_with("```")) text.remove_prefix(3);
  if (text.size() >= 3 && text.ends_with("```")) text.remove_suffix(3);
  return trim_white_space(text);
}

}  // namespace

Result<json::Value> parse_tool_arguments(const json::Value* arguments) {
  if (arguments && arguments->is_object()) return *arguments;
  if (arguments && arguments->is_string()) {
    auto parsed = json::parse(strip_fence(arguments->as_string()));
    if (parsed.ok() && parsed->is_object()) return std::move(parsed.value());
  }
  return Error(std::string("TOOL_ARGUMENTS_INVALID"));
}

}  // namespace mvd
