// What the user's profile asks of the components: models, efforts and
// contexts of the front and coding roles, the agent, the guardrail choice
// and the allowed modes. Read from either document form (the stored 1.0
// profile or a portable 1.1 document); a profile never grants privileges.
// Every failure is a plain message, passed on unchanged by the callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "components/component_registry.hpp"
#include "platform/result.hpp"
#include "profiles/profile_document.hpp"
#include "records/json/value.hpp"
#include "records/profile_v11.hpp"

namespace mvd::components {

namespace guardrail_choice {
struct Off {
  friend bool operator==(const Off&, const Off&) = default;
};
struct Basic {
  friend bool operator==(const Basic&, const Basic&) = default;
};
struct Standard {
  friend bool operator==(const Standard&, const Standard&) = default;
};
struct ExternalAuto {
  std::vector<std::string> required;
  friend bool operator==(const ExternalAuto&, const ExternalAuto&) = default;
};
struct ExternalComponent {
  std::string id;
  std::vector<std::string> required;
  friend bool operator==(const ExternalComponent&, const ExternalComponent&) = default;
};
struct ExternalUnresolved {
  friend bool operator==(const ExternalUnresolved&, const ExternalUnresolved&) = default;
};
}  // namespace guardrail_choice

using GuardrailChoice = std::variant<guardrail_choice::Off, guardrail_choice::Basic, guardrail_choice::Standard,
                                     guardrail_choice::ExternalAuto, guardrail_choice::ExternalComponent,
                                     guardrail_choice::ExternalUnresolved>;

inline constexpr std::string_view kLegacyGuardrailAdapterId = "external-guardrail-adapter";

struct ProfilePreferences {
  std::string schema_version;
  std::string front_model;
  std::string coding_model;
  std::string front_effort;
  std::string coding_effort;
  std::optional<std::string> agent;
  GuardrailChoice guardrail;
  std::uint32_t front_context = 0;
  std::uint32_t coding_context = 0;
  ModeFlags modes;
  std::optional<ProfileV11> document_v11;
  json::Value document;
  bool legacy_v10 = false;
};

Result<ProfilePreferences> profile_preferences_from_json(std::string_view text);
Result<ProfilePreferences> profile_v11_from_value(const json::Value& value);

// "off", "basic", "standard" or "external" from their accepted spellings.
Result<std::string> normalize_guardrail_mode(std::string_view text);
Result<GuardrailChoice> guardrail_choice_from_mode(std::string_view text);
bool is_machine_path(std::string_view text);
Result<void> refuse_machine_path(std::string_view text);
Result<void> check_component_id(std::string_view text);

struct ActiveProfilePreferences {
  ProfilePreferences preferences;
  std::string path;
  profile::MvdProfile profile;
};
Result<ActiveProfilePreferences> active_profile_preferences();

// An external mode left unresolved becomes the legacy adapter's id.
void apply_external_guardrail_default(ProfilePreferences& preferences, const profile::MvdProfile& profile);

// ExternalAuto: the installed guardrails' ids, sorted, once each;
// ExternalComponent: its id; otherwise none.
std::vector<std::string> guardrail_candidate_ids(const GuardrailChoice& choice,
                                                 const std::vector<InstalledComponent>& installations);

struct AmbiguousModelSelection {
  std::string role;  // "front" or "coding"
  std::string selection;
  std::vector<std::string> candidates;
  friend bool operator==(const AmbiguousModelSelection&, const AmbiguousModelSelection&) = default;
};
// A 1.0 profile's model selections rewritten to the built-in manifest ids
// they name; an ambiguous one (front first) changes nothing.
std::optional<AmbiguousModelSelection> resolve_builtin_role_models(ProfilePreferences& preferences,
                                                                   const std::vector<ModelManifest>& manifests);

}  // namespace mvd::components
