/*
 * Reads a profile's JSON text into one preferences record, whichever of the two schema versions it
 * was written in. The text is parsed, searched for keys a profile may not carry, then handed to
 * the 1.0 or 1.1 reader by its version; the first broken rule ends the reading with an error.
 * Later steps work on the finished record: they fill in a default external guardrail, replace 1.0
 * model names with manifest ids, and list the installed components that a guardrail choice may
 * use.
 */
#include "components/profile_preferences.hpp"

#include <algorithm>
#include <initializer_list>

#include "components/builtin_model_manifests.hpp"
#include "components/component_loader.hpp"
#include "platform/ascii_text.hpp"
#include "profiles/profile_store.hpp"
#include "records/json/parse.hpp"
#include "records/unicode_space.hpp"

namespace mvd::components {
namespace {

using Path = std::initializer_list<std::string_view>;

// Joins the keys with dots, so {"front", "context", "recommended"} is reported as
// "front.context.recommended". The readers below use it for a wrong type or an out-of-range value
// as well as for an absent field.
Error missing(Path path) {
  std::string dotted;
  for (auto p : path) dotted += (dotted.empty() ? "" : ".") + std::string(p);
  return fail("missing profile field " + dotted);
}

// The result points into root, so it is valid only while root lives unchanged. A step through
// something that is not an object gives null, the same as an absent key.
const json::Value* profile_value_at(const json::Value& root, Path path) {
  const json::Value* v = &root;
  for (auto key : path) {
    if (!v->is_object()) return nullptr;
    v = v->get(key);
    if (!v) return nullptr;
  }
  return v;
}

// For optional fields: an absent value, a non-string and a blank string all become empty, and no
// error is raised.
std::string profile_text_or_empty(const json::Value& root, Path path) {
  const json::Value* v = profile_value_at(root, path);
  return v && v->is_string() ? std::string(trim_unicode_space(v->as_string())) : std::string();
}

Result<std::string> profile_required_text(const json::Value& root, Path path) {
  const json::Value* v = profile_value_at(root, path);
  if (!v || !v->is_string() || is_blank(v->as_string())) return missing(path);
  return std::string(trim_unicode_space(v->as_string()));
}

Result<std::uint32_t> profile_u32_at(const json::Value& root, Path path) {
  const json::Value* v = profile_value_at(root, path);
  // Only a non-negative integer as written: no fraction, no exponent.
  if (!v || !v->is_number() || !v->as_number().is_u64() || v->as_number().u64() > 0xFFFFFFFFull) return missing(path);
  // The bound above keeps this cast from losing bits: 4294967295 passes, 4294967296 has already
  // been refused.
  return static_cast<std::uint32_t>(v->as_number().u64());
}

// There is no default: an absent flag is an error and does not count as false.
Result<bool> profile_bool_at(const json::Value& root, Path path) {
  const json::Value* v = profile_value_at(root, path);
  if (!v || !v->is_bool()) return missing(path);
  return v->as_bool();
}

Result<ModeFlags> profile_mode_flags(const json::Value& root) {
  ModeFlags m;
  m.agent = TRY(profile_bool_at(root, {"modes", "agent"}));
  m.plan = TRY(profile_bool_at(root, {"modes", "plan"}));
  m.debug = TRY(profile_bool_at(root, {"modes", "debug"}));
  m.multitask = TRY(profile_bool_at(root, {"modes", "multitask"}));
  m.ask = TRY(profile_bool_at(root, {"modes", "ask"}));
  return m;
}

// Model names may be empty here, but the agent, contexts, efforts, guardrail mode and mode flags
// are required. An external mode ends as ExternalUnresolved, because this reader takes no
// component selection from the document.
Result<ProfilePreferences> profile_v10_from_value(const json::Value& root) {
  ProfilePreferences p;
  p.front_model = profile_text_or_empty(root, {"front", "preferred_model"});
  p.coding_model = profile_text_or_empty(root, {"coding", "preferred_model"});
  p.agent = TRY(profile_required_text(root, {"agent", "provider"}));
  p.front_context = TRY(profile_u32_at(root, {"front", "context", "recommended"}));
  p.coding_context = TRY(profile_u32_at(root, {"coding", "context", "recommended"}));
  p.front_effort = TRY(profile_required_text(root, {"front", "effort", "default"}));
  p.coding_effort = TRY(profile_required_text(root, {"coding", "effort", "default"}));
  const std::string mode = TRY(profile_required_text(root, {"guardrail", "mode"}));
  p.modes = TRY(profile_mode_flags(root));
  // Only the error matters for id and name; their text stays available in the stored document.
  TRY(profile_required_text(root, {"id"}));
  TRY(profile_required_text(root, {"name"}));
  p.guardrail = TRY(guardrail_choice_from_mode(mode));
  p.schema_version = "1.0";
  p.document = root;
  // This mark lets resolve_builtin_role_models rewrite the model names later.
  p.legacy_v10 = true;
  return p;
}

Error unsupported_version(std::string_view version) {
  return fail("schema_version non supporté: " + std::string(version) + " (supportés: 1.0, 1.1)");
}

}  // namespace

// Any separator is enough, so "org/model" counts as a path too. Without one, only the last four
// characters decide, in any ASCII case: "Agent.EXE" matches, "exe" is too short.
bool is_machine_path(std::string_view text) {
  if (text.find_first_of("/\\") != std::string_view::npos) return true;
  if (text.size() < 4) return false;
  const std::string tail = platform::ascii_lower(text.substr(text.size() - 4));
  return tail == ".exe" || tail == ".cmd";
}

Result<void> refuse_machine_path(std::string_view text) {
  if (is_machine_path(text)) return fail("portable profile cannot store a machine path");
  return {};
}

// Trimming comes first, so "agent.exe " cannot hide its ending behind a space.
Result<void> check_component_id(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty()) return fail("component id is empty");
  return refuse_machine_path(t);
}

// " MVD-Basic " becomes "basic" and "custom" becomes "external". Callers compare the result with
// exact strings, so a new canonical name needs a branch in both guardrail_choice_from_mode and the
// 1.1 reader.
Result<std::string> normalize_guardrail_mode(std::string_view text) {
  const std::string mode = platform::ascii_lower(trim_unicode_space(text));
  static constexpr std::pair<std::string_view, std::string_view> kModes[] = {
      {"off", "off"},           {"basic", "basic"},           {"mvd-basic", "basic"},
      {"mvd basic", "basic"},   {"standard", "standard"},     {"mvd-standard", "standard"},
      {"mvd standard", "standard"}, {"external", "external"}, {"custom", "external"},
      {"external-custom", "external"}};
  for (const auto& [written, becomes] : kModes)
    if (mode == written) return std::string(becomes);
  return fail("guardrail mode unsupported: " + mode);
}

Result<GuardrailChoice> guardrail_choice_from_mode(std::string_view text) {
  const std::string mode = TRY(normalize_guardrail_mode(text));
  if (mode == "off") return GuardrailChoice{guardrail_choice::Off{}};
  if (mode == "basic") return GuardrailChoice{guardrail_choice::Basic{}};
  if (mode == "standard") return GuardrailChoice{guardrail_choice::Standard{}};
  // Only "external" is left at this point, since normalizing refuses unknown words.
  return GuardrailChoice{guardrail_choice::ExternalUnresolved{}};
}

Result<ProfilePreferences> profile_v11_from_value(const json::Value& value) {
  auto read = codec::from_value<ProfileV11>(value);
  if (!read) return fail("invalid profile: " + read.message());
  ProfileV11 doc = std::move(read).value();
  const std::string version(trim_unicode_space(doc.schema_version));
  if (version != "1.1") return unsupported_version(version);
  // Stores the trimmed spelling, so a version written as " 1.1 " is not carried into the document
  // built below.
  doc.schema_version = "1.1";
  if (is_blank(doc.id) || is_blank(doc.name)) return fail("Le profil doit avoir un id et un nom");
  TRY(refuse_machine_path(doc.workspace.name));
  if (is_blank(doc.workspace.name)) return fail("workspace.name is required");
  TRY(check_component_id(doc.front.model));
  TRY(check_component_id(doc.coding.model));
  if (doc.coding.agent) TRY(check_component_id(*doc.coding.agent));
  if (is_blank(doc.front.effort) || is_blank(doc.coding.effort)) return fail("requested effort is empty");
  if (is_blank(doc.resources.strategy)) return fail("resource strategy is empty");
  // Rewritten in place because the tests below, and the document kept in the result, rely on the
  // canonical word.
  doc.guardrail.mode = TRY(normalize_guardrail_mode(doc.guardrail.mode));
  // An absent selection and a blank one both read as empty here.
  const std::string selection(doc.guardrail.selection ? trim_unicode_space(*doc.guardrail.selection) : "");
  if (doc.guardrail.mode == "external") {
    if (selection.empty()) return fail("external guardrail requires selection auto or a component id");
    if (selection != "auto") TRY(check_component_id(selection));
  } else if (doc.guardrail.selection) {
    if (!selection.empty()) return fail("guardrail selection is only valid for external mode");
    // A blank selection outside external mode is dropped, so it does not reach the stored
    // document; a non-blank one was refused just above.
    doc.guardrail.selection.reset();
  }
  // An absent agent was let through earlier; it is an error only when agent mode is on.
  if (doc.modes.agent && !doc.coding.agent) return fail("agent mode requires coding.agent");

  ProfilePreferences p;
  // Refers into doc, so its last use must come before doc is moved from.
  const std::string& mode = doc.guardrail.mode;
  if (mode == "off") p.guardrail = guardrail_choice::Off{};
  else if (mode == "basic") p.guardrail = guardrail_choice::Basic{};
  else if (mode == "standard") p.guardrail = guardrail_choice::Standard{};
  else if (*doc.guardrail.selection == "auto")
    p.guardrail = guardrail_choice::ExternalAuto{doc.guardrail.required_capabilities};
  else
    p.guardrail = guardrail_choice::ExternalComponent{*doc.guardrail.selection, doc.guardrail.required_capabilities};
  p.schema_version = "1.1";
  p.front_model = doc.front.model;
  p.coding_model = doc.coding.model;
  p.front_effort = doc.front.effort;
  p.coding_effort = doc.coding.effort;
  p.agent = doc.coding.agent;
  p.front_context = doc.front.context;
  p.coding_context = doc.coding.context;
  p.modes = doc.modes;
  // Must run before the move on the next line, while doc still holds its values. The document is
  // rebuilt from the checked fields, not copied from the input.
  p.document = doc.to_value();
  p.document_v11 = std::move(doc);
  p.legacy_v10 = false;
  return p;
}

// The key search runs before the version is chosen, so both readers are covered by it.
Result<ProfilePreferences> profile_preferences_from_json(std::string_view text) {
  json::Value root;
  if (auto fault = json::parse_into(text, root)) return fail("invalid profile json: " + fault->text());
  if (!root.is_object()) return fail("profile must be a JSON object");
  if (auto key = find_forbidden_manifest_key(root))
    return fail("profile cannot grant " + *key + "; trust and privileges are assigned by MVD");
  const json::Value* v = root.get("schema_version");
  // A version that is not a string counts as missing: the number 1.1 is refused, the string "1.1"
  // is accepted.
  const std::string version(v && v->is_string() ? trim_unicode_space(v->as_string()) : "");
  if (version.empty()) return fail("schema_version manquant");
  if (version == "1.0") return profile_v10_from_value(root);
  if (version == "1.1") return profile_v11_from_value(root);
  return unsupported_version(version);
}

// The active profile is written out as JSON and read back, so it passes the same checks as any
// other text. Its path and profile are moved out only after that reading.
Result<ActiveProfilePreferences> active_profile_preferences() {
  auto active = TRY(profile::profile_get_active());
  auto preferences = TRY(profile_preferences_from_json(active.profile.to_json()));
  return ActiveProfilePreferences{std::move(preferences), std::move(active.path), std::move(active.profile)};
}

// Acts only on a choice still unresolved, so an automatic or named external choice is kept. The
// default asks for no capabilities.
void apply_external_guardrail_default(ProfilePreferences& preferences, const profile::MvdProfile& profile) {
  if (platform::ascii_iequal(profile.guardrail.mode, "external") &&
      std::holds_alternative<guardrail_choice::ExternalUnresolved>(preferences.guardrail))
    preferences.guardrail = guardrail_choice::ExternalComponent{std::string(kLegacyGuardrailAdapterId), {}};
}

// Both names are looked up before either is written, so an ambiguous one leaves the preferences
// untouched. If both are ambiguous, front is reported. A name that is neither ambiguous nor
// resolved stays as it was.
std::optional<AmbiguousModelSelection> resolve_builtin_role_models(ProfilePreferences& preferences,
                                                                   const std::vector<ModelManifest>& manifests) {
  if (!preferences.legacy_v10) return std::nullopt;
  auto front = resolve_builtin_model_reference(preferences.front_model, manifests);
  auto coding = resolve_builtin_model_reference(preferences.coding_model, manifests);
  if (const auto* a = std::get_if<model_reference::Ambiguous>(&front)) return AmbiguousModelSelection{"front", a->selection, a->candidates};
  if (const auto* a = std::get_if<model_reference::Ambiguous>(&coding)) return AmbiguousModelSelection{"coding", a->selection, a->candidates};
  if (const auto* r = std::get_if<model_reference::Resolved>(&front)) preferences.front_model = r->id;
  if (const auto* r = std::get_if<model_reference::Resolved>(&coding)) preferences.coding_model = r->id;
  return std::nullopt;
}

std::vector<std::string> guardrail_candidate_ids(const GuardrailChoice& choice,
                                                 const std::vector<InstalledComponent>& installations) {
  std::vector<std::string> ids;
  if (std::holds_alternative<guardrail_choice::ExternalAuto>(choice)) {
    for (const auto& c : installations)
      if (c.component_type == ComponentType::Guardrail && c.installation_status == InstallationStatus::Installed)
        ids.push_back(c.component_id);
    // std::unique removes only neighbouring duplicates, so the sort must come first: b, a, b
    // becomes a, b. It also makes the result independent of installation order.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  } else if (const auto* component = std::get_if<guardrail_choice::ExternalComponent>(&choice)) {
    // A named component is returned without a look at the installed list, so the caller may get an
    // id that is not installed. The remaining choices give an empty list.
    ids.push_back(component->id);
  }
  return ids;
}

}  // namespace mvd::components
