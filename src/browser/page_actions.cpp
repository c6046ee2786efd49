/*
 * Carries out one click, typing or scroll in a tab and turns the page's reply into a result object
 * or a refusal text. act_on_page first settles what it can without the page: tab, action name,
 * reference, stop flag, generation and secret mark. Only then does action_script build the
 * JavaScript, which finds the element by the data-mvd-ref attribute that read_page's script set.
 * read_page also fills the reference map in the registry, so a read has to come before a click or
 * typing; a scroll needs only the current generation.
 */
#include "browser/page_actions.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "browser/embedded_browser.hpp"
#include "browser/page_reading.hpp"
#include "platform/ascii_text.hpp"
#include "records/json/writer.hpp"

namespace mvd::browser {
namespace {

constexpr std::string_view kStale = "La référence est périmée. Relis la page avant d’agir.";
constexpr std::string_view kReadFirst = "Relis la page avant d’agir.";
constexpr std::string_view kSecretField = "Champ secret. Aucune saisie. L’utilisateur le remplit lui-même.";

// The element is looked up with its reference as a quoted CSS string: tab
// ids may begin with a digit or "-", which a bare attribute value refuses.
constexpr std::string_view kFindElement =
    "var el = document.querySelector('[data-mvd-ref=' + JSON.stringify(ref) + ']');\n"
    "  if (!el) return JSON.stringify({ ok: false, reason: 'missing' });\n";

// The tail of a script: action_script opens the function and declares `ref`, and kFindElement
// declares `el`. The label is read before the click, because the click may remove or rewrite the
// element.
constexpr std::string_view kClickBody = R"JS(
  var label = el.innerText || el.getAttribute('aria-label') || '';
  label = String(label).replace(/\s+/g, ' ').slice(0, 80);
  var tag = el.tagName.toLowerCase();
  el.click();
  return JSON.stringify({ ok: true, tag: tag, label: label });
})())JS";

// The prototype's setter, taken in our world, sets the value the way the
// user's typing would, so a page that keeps the value in its own state
// hears the events and follows.
constexpr std::string_view kTypeBody = R"JS(
  if ((el.getAttribute('type') || '').toLowerCase() === 'password')
    return JSON.stringify({ ok: false, reason: 'secret' });
  el.focus();
  var proto = el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  var slot = Object.getOwnPropertyDescriptor(proto, 'value');
  if (slot && slot.set) slot.set.call(el, text); else el.value = text;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  el.dispatchEvent(new Event('change', { bubbles: true }));
  return JSON.stringify({ ok: true, tag: el.tagName.toLowerCase(), count: Array.from(text).length });
})())JS";

// Both positions go back to the caller, since near either end the page moves less than `dy` asks.
constexpr std::string_view kScrollBody = R"JS(
  var before = window.scrollY || 0;
  window.scrollBy(0, dy);
  var after = window.scrollY || 0;
  return JSON.stringify({ ok: true, before: Math.round(before), after: Math.round(after) });
})())JS";

std::string js_string(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);  // quotes included
  return out;
}

// The form is the tab id, then "-e", then digits. For tab "t1", "t1-e12" passes, "t1-e" is too
// short, and "t10-e3" fails because "0-e3" is what follows "t1".
bool has_reference_form(std::string_view ref, std::string_view tab_id) {
  if (ref.size() <= tab_id.size() + 2 || ref.substr(0, tab_id.size()) != tab_id) return false;
  std::string_view rest = ref.substr(tab_id.size());
  if (rest.substr(0, 2) != "-e") return false;
  rest.remove_prefix(2);
  return platform::ascii_digits(rest);
}

// Any action but scroll and click gets the typing body, so the caller must have refused unknown
// names. A scroll of 5000 is sent as 2000, and one of -5000 as -2000.
std::string action_script(std::string_view action, std::string_view ref, std::string_view text, std::int64_t dy) {
  if (action == "scroll")
    return "(function () {\n  var dy = " + std::to_string(std::clamp(dy, -kScrollLimit, kScrollLimit)) + ";" +
           std::string(kScrollBody);
  std::string script = "(function () {\n  var ref = " + js_string(ref) + ";\n";
  if (action == "type") script += "  var text = " + js_string(text) + ";\n";
  script += "  ";
  script += kFindElement;
  script += action == "click" ? kClickBody : kTypeBody;
  return script;
}

std::string refusal_of(const json::Value& answer) {
  const json::Value* reason = answer.get("reason");
  if (reason == nullptr || !reason->is_string()) return "Action non confirmée : action non confirmée.";
  const std::string& r = reason->as_string();
  if (r == "missing") return "L’élément n’est plus sur la page. Relis-la avant d’agir.";
  if (r == "secret") return std::string(kSecretField);
  return "Action non confirmée : " + r + ".";
}

}  // namespace

Result<json::Value> act_on_page(std::string_view tab_text, std::uint64_t generation, std::string_view action,
                                std::string_view reference, std::string_view text, std::int64_t delta_y,
                                bool stop) {
  auto found = find_browser_tab(tab_text);
  if (!found) return Error(found.message());
  if (action != "click" && action != "type" && action != "scroll")
    return Error(std::string("Action navigateur inconnue."));
  const bool needs_ref = action != "scroll";
  if (needs_ref && !has_reference_form(reference, found->tab_id))
    return Error(std::string("Cette référence appartient à un autre onglet. Relis l’onglet visé avant d’agir."));
  bool known = false;
  bool secret = false;
  // The lock ends with this block, so the page script below runs without it; the two flags carry
  // out what was found.
  if (needs_ref) {
    auto r = lock_browser_registry();
    if (auto it = r->tabs.find(found->tab_id); it != r->tabs.end()) {
      if (auto ref = it->second.element_refs.find(std::string(reference)); ref != it->second.element_refs.end()) {
        known = true;
        secret = ref->second.secret;
      }
    }
  }
  // Stop outranks the generation, unread-reference and secret refusals. It is looked at once, so
  // it does not interrupt a script already sent.
  if (stop) return Error(std::string("Tâche arrêtée. Aucune action navigateur n’a été exécutée."));
  // Zero is refused even if the tab itself is at zero. A page read at generation 3 cannot be acted
  // on once the tab is at 4.
  if (generation == 0 || generation != found->state.generation) return Error(std::string(kStale));
  if (needs_ref && !known) return Error(std::string(kReadFirst));
  // The stored mark also covers fields whose autocomplete mentions a password; the script's own
  // test catches a field that turned into a password input after the read.
  if (action == "type" && secret) return Error(std::string(kSecretField));

  auto answer = run_page_script(found->webview, action_script(action, reference, text, delta_y));
  if (!answer) return Error(answer.message());
  auto parsed = parse_page_answer(*answer);
  if (!parsed) return Error(parsed.message());
  json::Value result = std::move(parsed).value();
  mask_page_value(result);
  const json::Value* ok = result.get("ok");
  // Only a boolean true confirms the action; a missing `ok` or the string "true" is a refusal.
  if (!(ok && ok->is_bool() && ok->as_bool())) return Error(refusal_of(result));
  json::Object done;
  done.set("tab_id", json::Value(found->tab_id));
  done.set("action", json::Value(std::string(action)));
  done.set("generation", json::Value(generation));
  done.set("result", std::move(result));
  return json::Value(std::move(done));
}

}  // namespace mvd::browser
