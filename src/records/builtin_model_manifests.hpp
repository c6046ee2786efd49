// The two model manifests the program carries (front first, coding second),
// as the texts they are shipped as, and their reading through the component
// loader. The texts are part of the build: one that does not load marks a
// defective build and stops the program.
#pragma once

#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "records/component_manifest.hpp"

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

}  // namespace mvd
