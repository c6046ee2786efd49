// The two model manifests the program carries (front first, coding second),
// as the texts they are shipped as, and their reading through the component
// loader. The texts are part of the build: one that does not load marks a
// defective build and stops the program.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "components/component_manifest.hpp"

namespace mvd {

// Location given to the loader for every built-in text.
inline constexpr std::string_view BUILTIN_MODEL_MANIFEST_LOCATION = "builtin://model";
// The manifest whose model decides whether the native agent is present.
inline constexpr std::string_view BUILTIN_CODING_MANIFEST_ID = "qwen3.6-35b-coding";

// Two-space indented JSON with CRLF line ends.
extern const std::array<std::string_view, 2> BUILTIN_MODEL_MANIFESTS;

// Loads one text; anything but an available model manifest aborts with
// "builtin model manifest is invalid: " and the status's debug text.
ModelManifest parse_builtin_model_manifest(std::string_view text);
std::vector<ModelManifest> parse_builtin_model_manifests(std::span<const std::string_view> texts);

namespace model_reference {
struct Resolved {
  std::string id;
  friend bool operator==(const Resolved&, const Resolved&) = default;
};
struct NotFound {
  std::string selection;
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
struct Ambiguous {
  std::string selection;
  std::vector<std::string> candidates;  // ascending, once each
  friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
};
}  // namespace model_reference
using ModelReferenceResolution =
    std::variant<model_reference::Resolved, model_reference::NotFound, model_reference::Ambiguous>;

// The trimmed selection matched against the manifest ids first, then
// against their runtime model names; exact, case-sensitive.
ModelReferenceResolution resolve_builtin_model_reference(std::string_view selection,
                                                         const std::vector<ModelManifest>& manifests);

// One component the caller found available: its kind and id.
struct AvailableComponent {
  ComponentType type{};
  std::string id;
  friend bool operator==(const AvailableComponent&, const AvailableComponent&) = default;
};

// Adds, once each, the model entry of every manifest whose model the
// runtime lists (names compared trimmed).
void listed_builtin_manifest_ids(std::vector<AvailableComponent>& available,
                                 const std::vector<ModelManifest>& manifests,
                                 const std::vector<std::string>& runtime_models);

struct BuiltinCodingModelListing {
  bool list_obtained = false;
  bool coding_model_listed = false;  // names compared untrimmed
};
BuiltinCodingModelListing builtin_coding_model_listed(bool list_obtained,
                                                      const std::vector<std::string>& runtime_models);

}  // namespace mvd
