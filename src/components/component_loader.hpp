// Turns the bytes of one component manifest into a LoadedComponent. The
// outcome is always a record: its status says whether the manifest can be
// used and, if not, why (English reasons). Pure: reads no file, keeps no
// state, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "components/component_manifest.hpp"
#include "records/json/value.hpp"

namespace mvd {

using ComponentManifest = std::variant<ModelManifest, AgentManifest, GuardrailManifest, RuntimeManifest>;

ComponentType component_kind(const ComponentManifest& manifest);

struct ComponentVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend bool operator==(const ComponentVersion&, const ComponentVersion&) = default;
};

namespace load_status {
struct Available {
  friend bool operator==(const Available&, const Available&) = default;
};
struct Invalid {
  std::string reason;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
// `schema_version` is a text other than "1.0"; `found` is it, unchanged.
struct IncompatibleSchema {
  std::string found;
  friend bool operator==(const IncompatibleSchema&, const IncompatibleSchema&) = default;
};
// `type` names no component type; `found` is it, unchanged.
struct UnknownType {
  std::string found;
  friend bool operator==(const UnknownType&, const UnknownType&) = default;
};
// Part of the type; nothing here produces it.
struct Duplicate {
  friend bool operator==(const Duplicate&, const Duplicate&) = default;
};
}  // namespace load_status

using ComponentLoadStatus = std::variant<load_status::Available, load_status::Invalid,
                                         load_status::IncompatibleSchema, load_status::UnknownType,
                                         load_status::Duplicate>;

// `Available`, `Invalid { reason: "..." }`, ... (the text put into fatal
// messages about a manifest).
std::string status_debug_text(const ComponentLoadStatus& status);

struct LoadedComponent {
  std::optional<ComponentVersion> version;
  ComponentLoadStatus status = load_status::Invalid{"unparsed"};
  std::optional<ComponentManifest> manifest;  // present exactly when Available
  std::string location;
  std::string digest;  // SHA-256 of the bytes, 64 lower-case hex digits
  std::optional<std::string> id;
  std::optional<std::string> schema_version;
  std::optional<ComponentType> kind;

  bool available() const { return std::holds_alternative<load_status::Available>(status); }
};

LoadedComponent load_component_manifest(std::string_view location, std::string_view bytes);

// The message of the first rule of the manifest's kind that does not hold.
std::optional<std::string> validate_component_manifest(const ComponentManifest& manifest);

// Exactly three "."-separated unsigned decimal parts, each without a leading
// zero (a leading "+" is accepted and ignored); the text is not trimmed.
std::optional<ComponentVersion> parse_component_version(std::string_view text);
std::optional<std::string> check_component_version(std::string_view text);

// The first privilege key met in a depth-first walk (object entries in key
// order, each key before its value), at any depth.
std::optional<std::string> find_forbidden_manifest_key(const json::Value& value);

}  // namespace mvd
