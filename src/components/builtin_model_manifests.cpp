/*
 * Holds the built-in model manifests as compile-time text and matches them against user selections
 * and the models a runtime lists. Each text passes through load_component_manifest, like any other
 * manifest, before its fields are used. The lookups are plain functions over the parsed manifests
 * and keep no state between calls.
 */
#include "components/builtin_model_manifests.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "components/component_loader.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

// A literal written with LF line ends, turned into its CRLF form at compile
// time so that the shipped bytes (and so their digest) are fixed.
template <std::size_t N>
struct LfText {
  // Public, because a class type used as a template argument may not have private members.
  char chars[N]{};
  // Left implicit so that a string literal can be written directly as the argument of CrlfText.
  consteval LfText(const char (&s)[N]) {  // NOLINT
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
};

template <LfText T>
struct CrlfText {
  // The literal "{\n}" has four chars with its zero: 1 + 2 + 1 + 1 = 5, less one gives the 4 bytes
  // of "{\r\n}".
  static consteval std::size_t size() {
    std::size_t n = 0;
    for (char c : T.chars) n += c == '\n' ? 2 : 1;
    return n - 1;  // without the terminating zero
  }
  static constexpr std::array<char, size()> chars = [] {
    std::array<char, size()> out{};
    std::size_t j = 0;
    // Stops before the terminating zero, which size() leaves out too; copying it would write past
    // the array.
    for (std::size_t i = 0; i + 1 < sizeof T.chars; ++i) {
      if (T.chars[i] == '\n') out[j++] = '\r';
      out[j++] = T.chars[i];
    }
    return out;
  }();
  // Points into the static array above, so it stays valid for the whole run. No zero follows the
  // text, so data() must not be used as a C string.
  static constexpr std::string_view view{chars.data(), chars.size()};
};

// Any edit changes the digest the loader computes. The text must still pass the loader's rules,
// such as schema_version "1.0" and at least one role, or parsing it aborts.
constexpr std::string_view kFrontManifest = CrlfText<R"({
  "schema_version": "1.0",
  "component_version": "1.0.0",
  "id": "qwen3.5-4b-front",
  "type": "model",
  "runtime": "ollama",
  "model": "qwen3.5:4b",
  "roles": [
    "front",
    "routing",
    "summary"
  ],
  "capabilities": {
    "chat": true,
    "vision": true,
    "tools": true,
    "structured_output": true
  },
  "context": {
    "default": 32768,
    "recommended": 32768,
    "max_supported": 262144,
    "choices": [
      32768,
      65536,
      131072,
      196608,
      262144
    ]
  },
  "effort": {
    "state": "supported",
    "choices": [
      "auto",
      "low",
      "medium",
      "high"
    ]
  },
  "resources": {}
})">::view;

// The id must stay equal to BUILTIN_CODING_MANIFEST_ID, or builtin_coding_model_listed finds no
// manifest and reports the model as not listed.
constexpr std::string_view kCodingManifest = CrlfText<R"({
  "schema_version": "1.0",
  "component_version": "1.0.0",
  "id": "qwen3.6-35b-coding",
  "type": "model",
  "runtime": "ollama",
  "model": "qwen3.6:35b-a3b-coding",
  "roles": [
    "coding",
    "review"
  ],
  "capabilities": {
    "chat": true,
    "vision": false,
    "tools": true,
    "structured_output": true
  },
  "context": {
    "default": 131072,
    "recommended": 131072,
    "max_supported": 262144,
    "choices": [
      32768,
      65536,
      131072,
      196608,
      262144
    ]
  },
  "effort": {
    "state": "supported",
    "choices": [
      "auto",
      "low",
      "medium",
      "high"
    ]
  },
  "resources": {}
})">::view;

// Being noreturn lets parse_builtin_model_manifest end on this call without a return value.
[[noreturn]] void defective_build(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

const std::array<std::string_view, 2> BUILTIN_MODEL_MANIFESTS = {kFrontManifest, kCodingManifest};

ModelManifest parse_builtin_model_manifest(std::string_view text) {
  LoadedComponent loaded = load_component_manifest(BUILTIN_MODEL_MANIFEST_LOCATION, text);
  // The order guards the dereference. The type test is needed because an agent, guardrail or
  // runtime manifest can also load as available.
  if (loaded.available() && loaded.manifest && std::holds_alternative<ModelManifest>(*loaded.manifest))
    return std::get<ModelManifest>(std::move(*loaded.manifest));
  defective_build("builtin model manifest is invalid: " + status_debug_text(loaded.status));
}

// Results keep the order of the texts, and the first text that does not load ends the program.
std::vector<ModelManifest> parse_builtin_model_manifests(std::span<const std::string_view> texts) {
  std::vector<ModelManifest> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) out.push_back(parse_builtin_model_manifest(text));
  return out;
}

namespace {
// Sorting comes first because std::unique removes only neighbouring equals: b, a, b becomes a, b.
std::vector<std::string> sorted_once(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}
}  // namespace

ModelReferenceResolution resolve_builtin_model_reference(std::string_view selection,
                                                         const std::vector<ModelManifest>& manifests) {
  const std::string wanted(trim_unicode_space(selection));
  // A match on id ends the search before model names are looked at. Matches in the id round are
  // all the same string and collapse to one, so Ambiguous can come only from the model round.
  // "qwen3.5:4b" matches no id, then resolves to "qwen3.5-4b-front".
  for (auto member : {&ModelManifest::id, &ModelManifest::model}) {
    std::vector<std::string> ids;
    for (const auto& m : manifests)
      if (m.*member == wanted) ids.push_back(m.id);
    ids = sorted_once(std::move(ids));
    if (ids.size() == 1) return model_reference::Resolved{ids.front()};
    if (ids.size() > 1) return model_reference::Ambiguous{wanted, std::move(ids)};
  }
  return model_reference::NotFound{wanted};
}

void listed_builtin_manifest_ids(std::vector<AvailableComponent>& available,
                                 const std::vector<ModelManifest>& manifests,
                                 const std::vector<std::string>& runtime_models) {
  for (const auto& m : manifests) {
    if (m.type != ComponentType::Model) continue;
    const bool listed = std::any_of(runtime_models.begin(), runtime_models.end(),
                                    [&](const std::string& name) { return trim_unicode_space(name) == m.model; });
    if (!listed) continue;
    const AvailableComponent entry{ComponentType::Model, m.id};
    // Entries already in the caller's list stay in place, and new ones follow in manifest order.
    if (std::find(available.begin(), available.end(), entry) == available.end()) available.push_back(entry);
  }
}

BuiltinCodingModelListing builtin_coding_model_listed(bool list_obtained,
                                                      const std::vector<std::string>& runtime_models) {
  const auto manifests = parse_builtin_model_manifests(BUILTIN_MODEL_MANIFESTS);
  bool listed = false;
  for (const auto& m : manifests) {
    if (m.id != BUILTIN_CODING_MANIFEST_ID) continue;
    listed = std::find(runtime_models.begin(), runtime_models.end(), m.model) != runtime_models.end();
    break;
  }
  // list_obtained is passed through and does not affect the search. An empty list gives false for
  // the model, so the first flag is what tells "not listed" from "list not obtained".
  return {list_obtained, listed};
}

}  // namespace mvd
