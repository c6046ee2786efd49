// Profile preferences from both document forms, the external default and
// the guardrail candidates, and the built-in model references.
#include <gtest/gtest.h>

#include "components/builtin_model_manifests.hpp"
#include "components/profile_preferences.hpp"

namespace mvd {
namespace {

using namespace components;
namespace gc = guardrail_choice;

// Returns a valid 1.0 document, with the first occurrence of replace_from swapped for replace_to.
// The spaces inside several values are deliberate, since the reader is expected to trim them. The
// two context numbers differ so that a swap hits one role: "32768" is the front context,
// "4294967295" the coding one. A fragment that does not occur records a failure, and then replace
// throws std::out_of_range, so a stale fragment cannot pass as an unchanged document.
std::string v10(const std::string& replace_from = "", const std::string& replace_to = "") {
  std::string text =
      R"({"schema_version":" 1.0 ","id":"p","name":"Profil","front":{"preferred_model":" qwen3.5:4b ",)"
      R"("context":{"recommended":32768},"effort":{"default":" auto "}},"coding":{"context":{"recommended":4294967295},)"
      R"("effort":{"default":"high"}},"agent":{"provider":" mvd-native "},"guardrail":{"mode":" MVD Standard "},)"
      R"("modes":{"agent":true,"plan":true,"debug":false,"multitask":false,"ask":true}})";
  if (!replace_from.empty()) {
    const auto at = text.find(replace_from);
    EXPECT_NE(at, std::string::npos) << replace_from;
    text.replace(at, replace_from.size(), replace_to);
  }
  return text;
}

// Pastes guardrail and extra_coding in as raw JSON, so extra_coding must bring its own leading
// comma. The workspace and front values land inside quotes and must already be JSON-escaped: the
// C++ literal "a\\\\b" becomes a\\b in the document and a\b once parsed. Agent mode is on, which
// is why the default extra_coding names an agent.
std::string v11(const std::string& guardrail, const std::string& extra_coding = R"(,"agent":"mvd-native")",
                const std::string& workspace = "proj", const std::string& front = " qwen3.5-4b-front ") {
  return R"({"schema_version":"1.1","id":"p","name":"n","description":"","workspace":{"name":")" + workspace +
         R"("},"front":{"model":")" + front + R"(","context":8192,"effort":"auto"},"coding":{"model":"c")" +
         extra_coding + R"(,"context":8192,"effort":"high"},"guardrail":)" + guardrail +
         R"(,"modes":{"agent":true,"plan":false,"debug":false,"multitask":false,"ask":true},"resources":{"strategy":"s"}})";
}

// A 1.0 document is trimmed on reading: " qwen3.5:4b " gives "qwen3.5:4b". The coding section has
// no preferred_model, which yields an empty string and not an error. 4294967295 is the largest
// value an unsigned 32-bit context can hold.
TEST(ProfilePreferencesV10, ReadsTheStoredForm) {
  const auto p = profile_preferences_from_json(v10()).value();
  EXPECT_EQ(p.schema_version, "1.0");
  EXPECT_EQ(p.front_model, "qwen3.5:4b");
  EXPECT_EQ(p.coding_model, "");
  EXPECT_EQ(p.front_effort, "auto");
  EXPECT_EQ(p.agent, "mvd-native");
  EXPECT_EQ(p.coding_context, 4294967295u);
  EXPECT_EQ(p.guardrail, GuardrailChoice{gc::Standard{}});
  EXPECT_TRUE(p.legacy_v10);
  EXPECT_TRUE(p.modes.agent && p.modes.ask && !p.modes.debug);
  EXPECT_FALSE(p.document_v11);
}

TEST(ProfilePreferencesV10, Refusals) {
  struct Case {
    std::string text, error;
  };
  // Several rows fix the order of the checks. The text with "permissions" and "admin" has no
  // schema_version, yet the grant error comes back, so forbidden keys are looked for first and at
  // any depth shown here, inside arrays too. A context that is negative, fractional or one past
  // the 32-bit limit is reported as missing, not as out of range. A numeric schema_version also
  // counts as missing.
  const std::vector<Case> cases = {
      {"[1]", "profile must be a JSON object"},
      {"{", "invalid profile json: "},
      {R"({"schema_version":1.0})", "schema_version manquant"},
      {R"({"schema_version":"2.0"})", "schema_version non supporté: 2.0 (supportés: 1.0, 1.1)"},
      {R"({"a":[{"b":{"permissions":1}}],"schema_version":"1.0"})",
       "profile cannot grant permissions; trust and privileges are assigned by MVD"},
      {R"({"x":{"permissions":1,"admin":2}})", "profile cannot grant admin; trust and privileges are assigned by MVD"},
      {v10("4294967295", "4294967296"), "missing profile field coding.context.recommended"},
      {v10("32768", "-1"), "missing profile field front.context.recommended"},
      {v10("32768", "8192.5"), "missing profile field front.context.recommended"},
      {v10(R"(,"ask":true)", ""), "missing profile field modes.ask"},
      {v10(R"("agent":{"provider":" mvd-native "},)", ""), "missing profile field agent.provider"},
      {v10(R"(" MVD Standard ")", R"("disabled")"), "guardrail mode unsupported: disabled"},
      {v10(R"("id":"p",)", ""), "missing profile field id"},
  };
  for (const auto& c : cases) {
    const auto got = profile_preferences_from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    // Only the start of the message is compared, because the JSON error carries parser detail
    // after the colon.
    EXPECT_TRUE(got.message().starts_with(c.error)) << c.text << ": " << got.message();
  }
  // Here "admin" is a value and not a key, so the grant check lets it pass and the text fails
  // later, on its version.
  EXPECT_TRUE(profile_preferences_from_json(R"({"name":"admin","schema_version":"x"})").message().starts_with("schema_version non"));
  // In a 1.0 document the mode "Custom" means an external guardrail with no component chosen yet;
  // apply_external_guardrail_default can fill that in.
  EXPECT_EQ(profile_preferences_from_json(v10(R"(" MVD Standard ")", R"("Custom")")).value().guardrail,
            GuardrailChoice{gc::ExternalUnresolved{}});
}

TEST(ProfilePreferencesV11, ChecksAndChoice) {
  auto p = profile_preferences_from_json(v11(R"({"mode":"External","selection":"auto","required_capabilities":["events"]})"));
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->guardrail, GuardrailChoice{gc::ExternalAuto{{"events"}}});
  // Unlike the 1.0 form, a 1.1 model reference keeps its surrounding spaces.
  EXPECT_EQ(p->front_model, " qwen3.5-4b-front ") << "as written";
  EXPECT_FALSE(p->legacy_v10);
  EXPECT_EQ(p->document_v11->guardrail.mode, "external");
  // The stored JSON is normalised along with the typed form: "External" becomes "external", and
  // the empty description is dropped instead of being kept as "".
  EXPECT_EQ(p->document.get("guardrail")->get_string("mode") ? *p->document.get("guardrail")->get_string("mode") : "",
            "external");
  EXPECT_FALSE(p->document.get("description") != nullptr);

  p = profile_preferences_from_json(v11(R"({"mode":"custom","selection":"my-guard"})"));
  EXPECT_EQ(p->guardrail, (GuardrailChoice{gc::ExternalComponent{"my-guard", {}}}));
  // A blank selection counts as absent, so basic mode accepts it and the key disappears from the
  // document. A real selection such as "auto" in the same mode is refused below.
  p = profile_preferences_from_json(v11(R"({"mode":"basic","selection":"  "})"));
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->document.get("guardrail")->get("selection") != nullptr);

  struct Case {
    std::string text, error;
  };
  // A missing agent and a blank one give different errors. The machine path rule covers the
  // guardrail selection, the workspace name and the front model, and it ignores case, as
  // "model.EXE" shows. An unknown guardrail key is refused, not skipped.
  const std::vector<Case> cases = {
      {v11(R"({"mode":"external"})"), "external guardrail requires selection auto or a component id"},
      {v11(R"({"mode":"basic","selection":"auto"})"), "guardrail selection is only valid for external mode"},
      {v11(R"({"mode":"external","selection":"C:/g.exe"})"), "portable profile cannot store a machine path"},
      {v11(R"({"mode":"off"})", ""), "agent mode requires coding.agent"},
      {v11(R"({"mode":"off"})", R"(,"agent":" ")"), "component id is empty"},
      {v11(R"({"mode":"off"})", R"(,"agent":"a")", "a\\\\b"), "portable profile cannot store a machine path"},
      {v11(R"({"mode":"off"})", R"(,"agent":"a")", ""), "workspace.name is required"},
      {v11(R"({"mode":"off"})", R"(,"agent":"a")", "proj", "model.EXE"), "portable profile cannot store a machine path"},
      {v11(R"({"mode":"off","x":1})"), "invalid profile: "},
      {v11(R"({"mode":"sometimes"})"), "guardrail mode unsupported: sometimes"},
  };
  for (const auto& c : cases) {
    const auto got = profile_preferences_from_json(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_TRUE(got.message().starts_with(c.error)) << c.text << ": " << got.message();
  }
  // A drive letter with a colon and no separator is still accepted as a workspace name.
  EXPECT_TRUE(profile_preferences_from_json(v11(R"({"mode":"off"})", R"(,"agent":"a")", "C:")).ok());
}

TEST(GuardrailDefaults, ExternalDefaultAndCandidates) {
  auto prefs = profile_preferences_from_json(v10(R"(" MVD Standard ")", R"("external")")).value();
  profile::MvdProfile profile;
  // The mode comparison ignores case but does not trim: "external " leaves the choice unresolved,
  // while "EXTERNAL" selects the default adapter. The second call relies on the first having left
  // prefs untouched.
  profile.guardrail.mode = "external ";
  apply_external_guardrail_default(prefs, profile);
  EXPECT_EQ(prefs.guardrail, GuardrailChoice{gc::ExternalUnresolved{}}) << "a trailing space is no external mode";
  profile.guardrail.mode = "EXTERNAL";
  apply_external_guardrail_default(prefs, profile);
  EXPECT_EQ(prefs.guardrail, (GuardrailChoice{gc::ExternalComponent{"external-guardrail-adapter", {}}}));

  const auto entry = [](std::string id, InstallationStatus s, ComponentType t = ComponentType::Guardrail) {
    return InstalledComponent{t, std::move(id), "1", "/l", "/e", ComponentTrust::Builtin, s, {}};
  };
  // The list is unsorted, repeats "a", and holds one guardrail that is missing and one installed
  // agent. The automatic choice drops the last two, removes the repeat and sorts, which leaves a,
  // b.
  const std::vector<InstalledComponent> list = {
      entry("b", InstallationStatus::Installed), entry("a", InstallationStatus::Installed),
      entry("a", InstallationStatus::Installed), entry("m", InstallationStatus::Missing),
      entry("z", InstallationStatus::Installed, ComponentType::Agent)};
  EXPECT_EQ(guardrail_candidate_ids(gc::ExternalAuto{}, list), (std::vector<std::string>{"a", "b"}));
  // A component named explicitly is returned even when the list does not contain it, so callers
  // cannot take a candidate id as proof of installation.
  EXPECT_EQ(guardrail_candidate_ids(gc::ExternalComponent{"nope", {}}, list), (std::vector<std::string>{"nope"}));
  EXPECT_TRUE(guardrail_candidate_ids(gc::Basic{}, list).empty());
}

TEST(BuiltinModels, References) {
  const auto manifests = parse_builtin_model_manifests(BUILTIN_MODEL_MANIFESTS);
  using namespace model_reference;
  // Matching trims the reference but respects case. The NotFound result carries the text that was
  // looked up.
  EXPECT_EQ(resolve_builtin_model_reference(" qwen3.5:4b ", manifests), ModelReferenceResolution{Resolved{"qwen3.5-4b-front"}});
  EXPECT_EQ(resolve_builtin_model_reference("QWEN3.5:4B", manifests), ModelReferenceResolution{NotFound{"QWEN3.5:4B"}});
  EXPECT_EQ(resolve_builtin_model_reference("", manifests), ModelReferenceResolution{NotFound{""}});
  auto twins = manifests;
  // Giving two manifests the same model name makes that name ambiguous, and the result lists both
  // ids so that the caller can report them.
  twins[0].model = twins[1].model;
  EXPECT_EQ(resolve_builtin_model_reference(twins[1].model, twins),
            ModelReferenceResolution{(Ambiguous{twins[1].model, {"qwen3.5-4b-front", "qwen3.6-35b-coding"}})});
  // A match by id wins over one by model name.
  twins[0].model = "qwen3.6-35b-coding";
  // The reference now equals the id of one manifest and the model name of another. Without the
  // precedence of ids this would be Ambiguous.
  EXPECT_EQ(resolve_builtin_model_reference("qwen3.6-35b-coding", twins),
            ModelReferenceResolution{Resolved{"qwen3.6-35b-coding"}});

  auto prefs = profile_preferences_from_json(v10()).value();
  prefs.coding_model = "QWEN3.6:35B-A3B-CODING ";
  // An empty result means that no role was ambiguous, not that each one was resolved: the front
  // model is rewritten to its id while the upper-case coding model matches nothing and stays.
  EXPECT_FALSE(resolve_builtin_role_models(prefs, manifests));
  EXPECT_EQ(prefs.front_model, "qwen3.5-4b-front");
  EXPECT_EQ(prefs.coding_model, "QWEN3.6:35B-A3B-CODING ") << "no match keeps the text untrimmed";
  auto ambiguous = manifests;
  ambiguous[1].model = ambiguous[0].model;
  prefs = profile_preferences_from_json(v10()).value();
  // On ambiguity the returned value names the role, and the preference keeps its earlier text.
  const auto refused = resolve_builtin_role_models(prefs, ambiguous);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->role, "front");
  EXPECT_EQ(prefs.front_model, "qwen3.5:4b") << "left unchanged";
  // Trimmed, this front model equals a built-in id and would resolve, so the unchanged spaces show
  // that the 1.1 form itself stops the rewrite.
  auto portable = profile_preferences_from_json(v11(R"({"mode":"off"})")).value();
  EXPECT_FALSE(resolve_builtin_role_models(portable, manifests));
  EXPECT_EQ(portable.front_model, " qwen3.5-4b-front ") << "a 1.1 document is never rewritten";

  std::vector<AvailableComponent> available;
  // Maps listed model names to manifest ids and appends them to the vector. Names are trimmed
  // here, and an id already present is not added again, so the second call leaves the size at 2.
  listed_builtin_manifest_ids(available, manifests, {"qwen3.5:4b", " qwen3.6:35b-a3b-coding"});
  EXPECT_EQ(available, (std::vector<AvailableComponent>{{ComponentType::Model, "qwen3.5-4b-front"},
                                                        {ComponentType::Model, "qwen3.6-35b-coding"}}));
  listed_builtin_manifest_ids(available, manifests, {"qwen3.5:4b"});
  EXPECT_EQ(available.size(), 2u) << "once each";
  // This lookup compares names exactly, in contrast to the trimmed one above. Its two fields are
  // independent: the last check finds the model listed although the flag passed in is false.
  const auto listing = builtin_coding_model_listed(true, {" qwen3.6:35b-a3b-coding"});
  EXPECT_TRUE(listing.list_obtained);
  EXPECT_FALSE(listing.coding_model_listed) << "not trimmed";
  EXPECT_TRUE(builtin_coding_model_listed(false, {"qwen3.6:35b-a3b-coding"}).coding_model_listed);
}

}  // namespace
}  // namespace mvd
