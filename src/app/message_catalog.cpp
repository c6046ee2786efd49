/*
 * Turns message keys into shown texts, and into errors that carry both text and key. Lookups share
 * one map, built from the embedded bytes by the first call that needs it; if that parse fails, the
 * process ends there. Placeholders are filled after the lookup, so a key returned for want of a
 * text is scanned too.
 */
#include "app/message_catalog.hpp"

#include <cstdio>
#include <cstdlib>

#include "records/json/parse.hpp"

namespace mvd {

namespace {

json::Object parse_catalog() {
  auto parsed = json::parse(embedded_message_catalog_text());
  // The catalog is part of the build; one that does not parse, or is not a
  // flat object of texts, is a broken build and must not limp along.
  if (!parsed.ok() || !parsed->is_object()) {
    std::fprintf(stderr, "fr-CA catalog: %s\n",
                 parsed.ok() ? "not a JSON object" : parsed.message().c_str());
    std::abort();
  }
  return std::move(parsed->as_object());
}

}  // namespace

const json::Object& message_catalog() {
  // Threads racing to the first call wait here until one has finished the parse.
  static const json::Object catalog = parse_catalog();
  return catalog;
}

std::string i18n_translate(std::string_view key) {
  const json::Value* found = message_catalog().find(key);
  if (found != nullptr && found->is_string() && !found->as_string().empty()) return found->as_string();
  return std::string(key);
}

std::string fill_placeholders(std::string_view text, std::initializer_list<Placeholder> values) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '{') {
      // The name runs to the first '}', so "{a{b}" first gives "a{b"; when that is not in values,
      // only its '{' is copied and "{b}" still gets its turn.
      std::size_t close = text.find('}', i + 1);
      if (close != std::string_view::npos) {
        std::string_view name = text.substr(i + 1, close - i - 1);
        const Placeholder* match = nullptr;
        for (const Placeholder& p : values) {
          // With a name given twice, the first value wins.
          if (p.first == name) {
            match = &p;
            break;
          }
        }
        if (match != nullptr) {
          out.append(match->second);
          i = close + 1;
          continue;
        }
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

std::string i18n_translate(std::string_view key, std::initializer_list<Placeholder> values) {
  // The temporary text outlives the call that views it, and the result is a string of its own.
  return fill_placeholders(i18n_translate(key), values);
}

Error keyed_failure(std::string_view key) { return Error(i18n_translate(key), std::string(key)); }

Error keyed_failure(std::string_view key, std::initializer_list<Placeholder> values) {
  return Error(i18n_translate(key, values), std::string(key));
}

std::string with_technical_details(std::string sentence, std::string_view detail) {
  if (!detail.empty()) sentence += "\n" + i18n_translate("net.details", {{"detail", detail}});
  return sentence;
}

}  // namespace mvd
