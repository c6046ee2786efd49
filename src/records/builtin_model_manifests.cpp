/*
 * Holds two model manifests as text built at compile time with CRLF line ends, and parses such
 * texts into ModelManifest records. A text that does not load as a model manifest ends the
 * process, so callers get a valid record or do not continue.
 */
#include "records/builtin_model_manifests.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "records/component_loader.hpp"

namespace mvd {
namespace {

// A literal written with LF line ends, turned into its CRLF form at compile
// time so that the shipped bytes (and so their digest) are fixed.
template <std::size_t N>
struct LfText {
  char chars[N]{};
  // Not explicit, so that a bare string literal can stand as CrlfText's template argument. N
  // counts the terminating zero, which is copied too.
  consteval LfText(const char (&s)[N]) {  // NOLINT
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
};

template <LfText T>
struct CrlfText {
  static consteval std::size_t size() {
    // Each line feed counts twice. For "a\nb" the sum is 1 + 2 + 1 plus 1 for the zero, and 4 is
    // returned.
    std::size_t n = 0;
    for (char c : T.chars) n += c == '\n' ? 2 : 1;
    return n - 1;  // without the terminating zero
  }
  static constexpr std::array<char, size()> chars = [] {
    std::array<char, size()> out{};
    std::size_t j = 0;
    // Stops one short of the array to leave out the terminating zero, which keeps j in step with
    // size().
    for (std::size_t i = 0; i + 1 < sizeof T.chars; ++i) {
      if (T.chars[i] == '\n') out[j++] = '\r';
      out[j++] = T.chars[i];
    }
    return out;
  }();
  // Points into the static array, so it stays valid for the whole program. There is no terminating
  // zero after it; readers must use its size.
  static constexpr std::string_view view{chars.data(), chars.size()};
};

// Every character between the delimiters is part of the shipped bytes, so even a change of
// indentation alters the digest.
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

// Being noreturn is what lets parse_builtin_model_manifest end without a return value on its
// failure path.
[[noreturn]] void defective_build(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

const std::array<std::string_view, 2> BUILTIN_MODEL_MANIFESTS = {kFrontManifest, kCodingManifest};

ModelManifest parse_builtin_model_manifest(std::string_view text) {
  LoadedComponent loaded = load_component_manifest(BUILTIN_MODEL_MANIFEST_LOCATION, text);
  // Loading is not enough: a valid manifest of another component type also falls through to the
  // abort.
  if (loaded.available() && loaded.manifest && std::holds_alternative<ModelManifest>(*loaded.manifest))
    return std::get<ModelManifest>(std::move(*loaded.manifest));
  defective_build("builtin model manifest is invalid: " + status_debug_text(loaded.status));
}

// Results keep the order of the texts, and no texts give an empty list. A single bad text aborts,
// so a partial list is never returned.
std::vector<ModelManifest> parse_builtin_model_manifests(std::span<const std::string_view> texts) {
  std::vector<ModelManifest> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) out.push_back(parse_builtin_model_manifest(text));
  return out;
}

}  // namespace mvd
