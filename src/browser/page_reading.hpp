// Reading a tab's page: a script in our own script world lists the page's
// title, address, visible text and at most 40 interactive elements, tagging
// each with a reference; the answer is parsed, masked, cut again here and
// its references kept in the tab for the page's generation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "browser/embedded_browser.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd::browser {

inline constexpr std::size_t kPageElementLimit = 40;
inline constexpr std::size_t kPageTextLimit = 4000;
inline constexpr std::string_view kUnreadableAnswer = "Réponse de page illisible.";

// One listed element, as the page-read script answers it.
struct PageElement {
  std::string ref;
  std::string tag;
  std::string type;
  std::string name;
  std::string text;
  bool secret = false;

  static constexpr auto json_fields() {
    using R = PageElement;
    return codec::record<R>("PageElement", codec::field("ref", &R::ref), codec::field("tag", &R::tag),
                            codec::field("type", &R::type), codec::field("name", &R::name),
                            codec::field("text", &R::text), codec::field("secret", &R::secret));
  }
};

// The page record the reading hands on (`error` only when the script failed
// inside the page; `generation` and `untrusted` added by the command).
struct PageSnapshot {
  std::string title;
  std::string url;
  std::string text;
  std::vector<PageElement> elements;
  std::optional<std::string> error;
  std::uint64_t generation = 0;
  bool untrusted = true;

  static constexpr auto json_fields() {
    using R = PageSnapshot;
    return codec::record<R>("PageSnapshot", codec::field("title", &R::title), codec::field("url", &R::url),
                            codec::field("text", &R::text), codec::field("elements", &R::elements),
                            codec::field("error", &R::error), codec::field("generation", &R::generation),
                            codec::field("untrusted", &R::untrusted));
  }
};

struct PageReading {
  BrowserTabState state;
  json::Value page;
};

// The page-read script with the tab id put in place of its marker.
std::string page_read_script(std::string_view tab_id);

// A page script's answer: JSON, and when that is a JSON string, the JSON it holds.
Result<json::Value> parse_page_answer(std::string_view answer);
// Drops the members that may carry secrets, at any depth.
void mask_page_value(json::Value& value);

Result<PageReading> read_page(std::string_view tab_id);

}  // namespace mvd::browser
