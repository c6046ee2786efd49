/*
 * Recognises browser tools by exact name and prepares the short argument text shown for their
 * calls. The redaction works on a copy, then cuts the serialised result to a byte limit.
 */
#include "browser/browser_tool_names.hpp"

#include <algorithm>
#include <array>

#include "browser/embedded_browser.hpp"
#include "platform/utf8.hpp"
#include "records/json/writer.hpp"

namespace mvd::browser {

namespace {

constexpr std::array<std::string_view, 8> kBrowserTools{
    "browser_open",    "browser_type",      "browser_click",     "browser_scroll",
    "browser_capture", "browser_list_tabs", "browser_read_page", "browser_select_tab"};
constexpr std::array<std::string_view, 5> kCredentialKeys{"password", "cookie", "cookies", "token", "authorization"};
constexpr std::size_t kRedactedArgumentBytes = 500;

// Counts UTF-8 lead bytes by skipping continuation bytes (10xxxxxx): "été" is 5 bytes but counts
// as 3.
std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

std::span<const std::string_view> browser_tool_names() { return kBrowserTools; }

bool is_browser_tool(std::string_view name) {
  return std::find(kBrowserTools.begin(), kBrowserTools.end(), name) != kBrowserTools.end();
}

std::string redacted_browser_tool_args(std::string_view tool, const json::Value& arguments) {
  // Arguments of other tools come back whole, neither redacted nor shortened.
  if (!is_browser_tool(tool)) return json::to_compact(arguments);
  json::Value copy = arguments;
  if (copy.is_object()) {
    json::Object& object = copy.as_object();
    // An address that the browser would refuse is replaced by a fixed phrase.
    if (json::Value* url = object.find("url"); url && url->is_string())
      *url = json::Value(browser_address_display(url->as_string()));
    if (json::Value* text = object.find("text"); text && text->is_string())
      *text = json::Value("[" + std::to_string(scalar_count(text->as_string())) + " caractères]");
    for (std::string_view key : kCredentialKeys) object.erase(key);
  }
  std::string out = json::to_compact(copy);
  // The cut falls between characters but may fall inside the JSON, so the result is for display
  // and cannot be relied on to parse.
  if (out.size() > kRedactedArgumentBytes) out.resize(platform::utf8_cut(out, kRedactedArgumentBytes));
  return out;
}

}  // namespace mvd::browser
