/*
 * Reads a tab's page by script and records which elements may be acted on. read_page finds the
 * tab, runs the script, then decodes, masks and trims the reply and replaces the tab's
 * element_refs, which act_on_page consults later. The script stamps the same references on the
 * page's elements, so the map and the page have to come from the same read. read_page takes the
 * registry lock in two short blocks after the script has answered, not while it runs.
 */
#include "browser/page_reading.hpp"

#include <array>
#include <string>
#include <utility>

#include "app/trace_log.hpp"
#include "records/json/parse.hpp"

namespace mvd::browser {
namespace {

// Must stay identical to the placeholder inside the script, or the references would not begin with
// the tab id and act_on_page would refuse them.
constexpr std::string_view kTabMarker = "__MVD_TAB__";

// Runs in the browser's own script world: the page's globals and overrides
// (JSON, DOM prototypes) are not ours. Lengths are cut in UTF-16 units.
constexpr std::string_view kPageReadScript = R"JS((function () {
  try {
    var tab = '__MVD_TAB__';
    var squash = function (s) { return String(s == null ? '' : s).replace(/\s+/g, ' '); };
    var found = document.querySelectorAll(
      'a, button, input, textarea, select, summary, [role="button"], [role="link"], [contenteditable="true"]');
    var laidOut = window.innerWidth >= 20 && window.innerHeight >= 20;
    var list = [];
    for (var i = 0; i < found.length && list.length < 40; i++) {
      var el = found[i];
      var style = getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden') continue;
      if (laidOut) {
        var box = el.getBoundingClientRect();
        if (box.width < 2 || box.height < 2) continue;
      }
      var ref = tab + '-e' + (list.length + 1);
      el.setAttribute('data-mvd-ref', ref);
      var type = (el.getAttribute('type') || '').toLowerCase();
      var auto = (el.getAttribute('autocomplete') || '').toLowerCase();
      var secret = type === 'password' || auto.indexOf('password') >= 0;
      var text = '';
      if (!secret) {
        var labels = [el.innerText, el.getAttribute('aria-label'), el.getAttribute('placeholder')];
        for (var j = 0; j < labels.length; j++) {
          if (labels[j]) { text = labels[j]; break; }
        }
        text = squash(text).slice(0, 120);
      }
      list.push({ ref: ref, tag: el.tagName.toLowerCase(), type: type,
                  name: (el.getAttribute('name') || '').slice(0, 80), text: text, secret: secret });
    }
    return JSON.stringify({
      title: document.title || '',
      url: location.href,
      text: document.body ? squash(document.body.innerText).slice(0, 4000) : '',
      elements: list
    });
  } catch (e) {
    var why = '';
    try { why = String(e && e.message ? e.message : e); } catch (ignored) { why = 'error'; }
    return JSON.stringify({ title: '', url: '', text: '', elements: [], error: why.slice(0, 200) });
  }
})())JS";

// Members with these names vanish from every object of a reply, so a page script must not report
// anything it needs under one of them. The `secret` flag is not listed and survives.
constexpr std::array<std::string_view, 7> kMaskedNames = {"password",      "cookie", "cookies", "token",
                                                          "authorization", "value",  "set-cookie"};

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

std::string page_read_script(std::string_view tab_id) {
  std::string script(kPageReadScript);
  // The search resumes after the inserted id, so an id that itself contained the marker could not
  // make the loop run forever.
  for (std::size_t at = script.find(kTabMarker); at != std::string::npos;
       at = script.find(kTabMarker, at + tab_id.size()))
    script.replace(at, kTabMarker.size(), tab_id);
  return script;
}

Result<json::Value> parse_page_answer(std::string_view answer) {
  auto first = json::parse(answer);
  if (!first) return Error(std::string(kUnreadableAnswer));
  json::Value value = std::move(first).value();
  // The page scripts return JSON.stringify text, and the completion value is encoded as JSON once
  // more, so an object arrives as a string holding an object. One such layer is removed, no more.
  if (!value.is_string()) return value;
  auto second = json::parse(value.as_string());
  if (!second) return Error(std::string(kUnreadableAnswer));
  return std::move(second).value();
}

void mask_page_value(json::Value& value) {
  if (value.is_array()) {
    for (json::Value& item : value.as_array()) mask_page_value(item);
  } else if (value.is_object()) {
    json::Object& o = value.as_object();
    // Erasing comes before the descent, so dropped members are not walked; what remains is
    // searched at every depth, through arrays too.
    for (std::string_view name : kMaskedNames) o.erase(name);
    for (auto& member : o) mask_page_value(member.value);
  }
}

Result<PageReading> read_page(std::string_view tab_text) {
  auto found = find_browser_tab(tab_text);
  if (!found) return Error(found.message());
  const BrowserTabState& seen = found->state;
  // A load error counts only once loading has ended; a tab still loading is read as it stands.
  if (!seen.loading && !seen.error.empty()) return Error(seen.error);

  auto answer = run_page_script(found->webview, page_read_script(found->tab_id));
  if (!answer) return Error(answer.message());
  auto parsed = parse_page_answer(*answer);
  if (!parsed) return Error(parsed.message());
  json::Value page = std::move(parsed).value();
  mask_page_value(page);
  if (page.is_object()) {
    // Holds the text limit on this side too, whatever length the reply brings.
    if (json::Value* text = page.as_object().find("text"); text && text->is_string())
      *text = json::Value(truncate_chars(text->as_string(), kPageTextLimit));
  }

  {
    auto r = lock_browser_registry();
    // The tab may have been closed while the script ran; then no references are stored.
    if (auto it = r->tabs.find(found->tab_id); it != r->tabs.end()) {
      auto& refs = it->second.element_refs;
      // Each read numbers the elements from 1 again, so an old "t1-e3" may now be another button.
      // The map is therefore emptied even when the reply lists nothing, as after an error inside
      // the page. Failures further up return earlier and leave the old map in place.
      refs.clear();
      const json::Value* elements = page.get("elements");
      if (elements && elements->is_array()) {
        const json::Array& items = elements->as_array();
        // The limit counts entries looked at, so one without a string `ref` still uses up a place.
        for (std::size_t i = 0; i < items.size() && i < kPageElementLimit; ++i) {
          const json::Value& item = items[i];
          const std::string* ref = string_member(item, "ref");
          if (ref == nullptr) continue;
          const json::Value* secret = item.get("secret");
          const std::string* tag = string_member(item, "tag");
          const std::string* text = string_member(item, "text");
          // A repeated reference overwrites the earlier entry.
          refs[*ref] = ElementRef{truncate_chars(tag ? *tag : std::string(), 40),
                                  truncate_chars(text ? *text : std::string(), 80),
                                  secret && secret->is_bool() && secret->as_bool()};
        }
      }
    }
  }
  // The state is taken afresh because it may have changed while the script ran; if the tab is
  // gone, the one from the first lookup is returned. The lock above ended with its block, so
  // taking it again here does not nest.
  BrowserTabState state = seen;
  {
    auto r = lock_browser_registry();
    if (auto it = r->tabs.find(found->tab_id); it != r->tabs.end()) state = snapshot_tab_state(it->second);
  }
  return PageReading{std::move(state), std::move(page)};
}

}  // namespace mvd::browser
