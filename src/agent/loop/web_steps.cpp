/*
 * Runs the two web tools under one shared budget per task. web_tool_step checks and raises the
 * counter in the loop state, then hands over to the search or the fetch, and both turn their
 * outcome into a ToolCallResult instead of an error. Failures therefore reach the model as
 * "rejected" or "unavailable" results.
 */
#include "agent/loop/web_steps.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "browser/page_fetch.hpp"
#include "browser/web_search.hpp"

namespace mvd {

namespace {

constexpr std::string_view kPageUnreadable = "La page n’a pas pu être lue. Réessayez ou choisissez une autre source.";

std::uint32_t byte_count(const std::string& text) {
  // Clamps at UINT32_MAX, so a huge text is not reported as a small wrapped count.
  return static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), UINT32_MAX));
}

std::string text_argument(const json::Value& arguments, std::string_view key) {
  // Arguments that are no object, a missing key and a value that is no string all give the empty
  // string.
  const json::Value* v = arguments.is_object() ? arguments.get(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

ToolCallResult search_step(ToolStepContext& call) {
  auto outcome = browser::run_web_search_tool(text_argument(call.arguments, "query"), call.input.workspace);
  // A failure of the transport: its own French message, the general reason.
  if (!outcome.ok()) return ToolCallResult{"rejected", outcome.message(), "down", byte_count(outcome.message())};
  const browser::FetchedPage& page = outcome.value();
  if (page.status == "ok") return ToolCallResult{"ok", page.text, page.sources, byte_count(page.text)};
  if (page.status == "UNAVAILABLE") return ToolCallResult{"unavailable", page.text, "UNAVAILABLE", byte_count(page.text)};
  return ToolCallResult{"rejected", page.text, page.status, byte_count(page.text)};
}

ToolCallResult fetch_step(ToolStepContext& call) {
  const std::string url = text_argument(call.arguments, "url");
  // Checked before the fetch, because the request itself would carry the path out in its URL.
  if (browser::query_leaks_workspace_path(url, call.input.workspace))
    return ToolCallResult{"rejected", "workspace exfiltration rejected", "exfiltration", 0};
  auto page = browser::run_fetch_page_tool(url);
  // The page's own failure stays out of the model's text.
  if (!page.ok()) return ToolCallResult{"rejected", std::string(kPageUnreadable), "page", 0};
  return ToolCallResult{"ok", page->text, {}, byte_count(page->text)};
}

}  // namespace

ToolCallResult web_tool_step(ToolStepContext& call) {
  NativeLoopState& s = call.state;
  if (s.web_calls >= kWebCallLimit) return ToolCallResult{"rejected", std::string(kWebLimitText), "limit", 0};
  // Counted before the call runs, so failed calls use up the budget too: calls one to three raise
  // it from 0 to 3 and the fourth is refused.
  ++s.web_calls;
  return call.tool == "web_search" ? search_step(call) : fetch_step(call);
}

}  // namespace mvd
