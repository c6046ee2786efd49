// Component manifests: the strict readers of every manifest kind and their
// parts, and the capability states.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/component_manifest.hpp"
#include "records/capability.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/record_edits.hpp"

namespace mvd {
namespace {

using test::Edit;
using test::erase;
using test::erase_in;
using test::parse_json;
using test::run_edits;
using test::set;
using test::set_in;
using test::value_error;

// A valid base document that the tests below edit. Its keys stand in the order used by the array
// form and by the missing-field checks, so moving a field affects both.
constexpr std::string_view kModel = R"({
  "schema_version": "1.0", "component_version": "1.0.0", "id": "m-front", "type": "model",
  "runtime": "ollama", "model": "m:4b", "roles": ["front", "summary"],
  "capabilities": {"chat": true, "vision": false, "tools": true, "structured_output": false},
  "context": {"default": 4096, "recommended": 8192, "max_supported": 8192, "choices": [4096, 8192]},
  "effort": {"state": "supported", "choices": ["auto", "low"]},
  "resources": {}
})";

// Compares each field with the text of kModel. The ASSERT comes first because the lines after it
// read through the result, which holds a manifest only on success.
TEST(ModelManifest, ReadsEveryField) {
  auto m = codec::from_value<ModelManifest>(parse_json(kModel));
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->schema_version, "1.0");
  EXPECT_EQ(m->component_version, "1.0.0");
  EXPECT_EQ(m->id, "m-front");
  EXPECT_EQ(m->type, ComponentType::Model);
  EXPECT_EQ(m->runtime, "ollama");
  EXPECT_EQ(m->model, "m:4b");
  EXPECT_EQ(m->roles, (std::vector<ModelRole>{ModelRole::Front, ModelRole::Summary}));
  // These initialisers go by position: chat, vision, tools, structured_output. The alternating
  // values would expose two neighbouring flags being swapped.
  EXPECT_EQ(m->capabilities, (ModelCapabilities{true, false, true, false}));
  EXPECT_EQ(m->context, (ContextDeclaration{4096, 8192, 8192, {4096, 8192}}));
  EXPECT_EQ(m->effort.state, CapabilityState::Supported);
  EXPECT_EQ(m->effort.choices, (std::vector<std::string>{"auto", "low"}));
  // An empty resources object means that no minimum was declared, which is kept apart from a
  // minimum of zero.
  EXPECT_FALSE(m->resources.min_memory_bytes.has_value());
}

// The reader checks form, not meaning: unknown keys, missing keys and wrong types are refused,
// while any version text, empty roles and empty context choices pass. Nothing is coerced, so 1 is
// not a boolean and "32768" is not a number.
TEST(ModelManifest, RefusesWhatIsNotItsForm) {
  // Each row holds an edit to kModel and the exact message expected; an empty message means the
  // edited document still reads. With both roles and id erased, id is named because it comes
  // earlier in field order. An enum may also be written as an object with one key and a null
  // value. For u32, 4294967295 passes and 4294967296 is a bad value, whereas 8192.5 is a bad type.
  // 18446744073709551616 no longer fits 64 bits, so it is reported as a floating point number.
  run_edits<ModelManifest>(kModel, {
      {"extra key", set("extra", "1"),
       "unknown field `extra`, expected one of `schema_version`, `component_version`, `id`, `type`, `runtime`, "
       "`model`, `roles`, `capabilities`, `context`, `effort`, `resources`"},
      {"first missing key is named", erase({"roles", "id"}), "missing field `id`"},
      {"missing resources", erase({"resources"}), "missing field `resources`"},
      {"null text", set("schema_version", "null"), "invalid type: null, expected a string"},
      {"any version text passes", set("schema_version", "\"2.0\""), ""},
      {"roles not an array", set("roles", "\"front\""), "invalid type: string \"front\", expected a sequence"},
      {"empty roles", set("roles", "[]"), ""},
      {"role with capital", set("roles", "[\"Front\"]"),
       "unknown variant `Front`, expected one of `front`, `coding`, `review`, `summary`, `routing`"},
      {"role as single-key object", set("roles", "[{\"coding\": null}]"), ""},
      {"role object with a value", set("roles", "[{\"coding\": 1}]"), "invalid type: integer `1`, expected unit"},
      {"role object with two keys", set("roles", "[{\"coding\": null, \"front\": null}]"),
       "invalid value: map, expected map with a single key"},
      {"type as object", set("type", "{\"model\": null}"), ""},
      {"type as number", set("type", "0"), "invalid type: integer `0`, expected string or map"},
      {"type unknown", set("type", "\"plugin\""),
       "unknown variant `plugin`, expected one of `model`, `agent`, `guardrail`, `runtime`"},
      {"flag as number", set_in("capabilities", "chat", "1"), "invalid type: integer `1`, expected a boolean"},
      {"flag as string", set_in("capabilities", "chat", "\"true\""),
       "invalid type: string \"true\", expected a boolean"},
      {"capabilities missing a flag", erase_in("capabilities", "structured_output"),
       "missing field `structured_output`"},
      {"capabilities extra flag", set_in("capabilities", "audio", "true"),
       "unknown field `audio`, expected one of `chat`, `vision`, `tools`, `structured_output`"},
      {"capabilities as array", set("capabilities", "[true, true, false, false]"), ""},
      {"capabilities array short", set("capabilities", "[true, true, false]"),
       "invalid length 3, expected struct ModelCapabilities with 4 elements"},
      {"capabilities array long", set("capabilities", "[true, true, false, false, true]"),
       "invalid length 5, expected fewer elements in array"},
      {"context at the u32 limit", set_in("context", "max_supported", "4294967295"), ""},
      {"context above u32", set_in("context", "max_supported", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"context negative", set_in("context", "default", "-1"), "invalid value: integer `-1`, expected u32"},
      {"context fraction", set_in("context", "default", "8192.5"),
       "invalid type: floating point `8192.5`, expected u32"},
      {"context as string", set_in("context", "default", "\"32768\""),
       "invalid type: string \"32768\", expected u32"},
      {"context empty choices", set_in("context", "choices", "[]"), ""},
      {"context bad choice", set_in("context", "choices", "[4096, \"8192\"]"),
       "invalid type: string \"8192\", expected u32"},
      {"context comment key", set_in("context", "comment", "\"x\""),
       "unknown field `comment`, expected one of `default`, `recommended`, `max_supported`, `choices`"},
      {"context as array", set("context", "[1, 2, 3, [3]]"), ""},
      {"context array short", set("context", "[1, 2, 3]"),
       "invalid length 3, expected struct ContextDeclaration with 4 elements"},
      {"effort state with capital", set_in("effort", "state", "\"Supported\""),
       "unknown variant `Supported`, expected one of `supported`, `unsupported`, `declared_unverified`"},
      {"effort state unknown", set_in("effort", "state", "\"verified\""),
       "unknown variant `verified`, expected one of `supported`, `unsupported`, `declared_unverified`"},
      {"effort declared_unverified", set_in("effort", "state", "\"declared_unverified\""), ""},
      {"effort state object", set_in("effort", "state", "{\"unsupported\": null}"), ""},
      {"effort state object with value", set_in("effort", "state", "{\"supported\": true}"),
       "invalid type: boolean `true`, expected unit"},
      {"effort state empty object", set_in("effort", "state", "{}"),
       "invalid value: map, expected map with a single key"},
      {"effort state boolean", set_in("effort", "state", "true"),
       "invalid type: boolean `true`, expected string or map"},
      {"effort number among choices", set_in("effort", "choices", "[\"auto\", 1]"),
       "invalid type: integer `1`, expected a string"},
      {"effort array short", set("effort", "[\"supported\"]"),
       "invalid length 1, expected struct EffortDeclaration with 2 elements"},
      {"resources wrong kind", set("resources", "5"),
       "invalid type: integer `5`, expected struct ResourceDeclaration"},
      {"resources unknown key", set_in("resources", "memory", "1"),
       "unknown field `memory`, expected `min_memory_bytes`"},
      {"memory negative", set_in("resources", "min_memory_bytes", "-1"),
       "invalid value: integer `-1`, expected u64"},
      {"memory fraction", set_in("resources", "min_memory_bytes", "1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {"memory beyond 64 bits", set_in("resources", "min_memory_bytes", "18446744073709551616"),
       "invalid type: floating point `18446744073709552000`, expected u64"},
      {"resources array too long", set("resources", "[1, 2]"), "invalid length 2, expected fewer elements in array"},
  });
}

// The single field of resources is optional, so the object may omit it or hold null, and the array
// form may be empty. That differs from effort, where an array with one of its two elements is
// refused.
TEST(ModelManifest, ReadsResourceDeclarationForms) {
  struct Case {
    const char* resources;
    // Empty stands for no declared minimum, which is what the first four rows expect.
    std::optional<std::uint64_t> memory;
  };
  // 8589934592 is twice the range of u32, so it shows that this field is wider than the context
  // sizes. 18446744073709551615 is the largest 64-bit value, one below the number refused in the
  // edit table above.
  for (const Case& c : std::vector<Case>{{"{}", std::nullopt},
                                         {"{\"min_memory_bytes\": null}", std::nullopt},
                                         {"[]", std::nullopt},
                                         {"[null]", std::nullopt},
                                         {"{\"min_memory_bytes\": 8589934592}", 8589934592ull},
                                         {"[18446744073709551615]", 18446744073709551615ull}}) {
    json::Value doc = parse_json(kModel);
    // Only resources is replaced in an otherwise valid manifest, so a failure can come from
    // nothing but the form under test.
    doc.as_object().set("resources", parse_json(c.resources));
    auto m = codec::from_value<ModelManifest>(doc);
    ASSERT_TRUE(m.ok()) << c.resources << ": " << m.message();
    EXPECT_EQ(m->resources.min_memory_bytes, c.memory) << c.resources;
  }
}

// A manifest may be written as an array of its eleven values in field order, and nested structures
// may be arrays too. Reading it must give a manifest equal to the one read from the object.
TEST(ModelManifest, ArrayFormReadsLikeTheObject) {
  auto object = codec::from_value<ModelManifest>(parse_json(kModel));
  ASSERT_TRUE(object.ok());
  // The outer array is left open on purpose: "]" completes it with eleven values, and ", 1]" gives
  // it a twelfth.
  const std::string values = R"(["1.0", "1.0.0", "m-front", "model", "ollama", "m:4b", ["front", "summary"],
      [true, false, true, false], [4096, 8192, 8192, [4096, 8192]], ["supported", ["auto", "low"]], [])";
  auto array = codec::from_value<ModelManifest>(parse_json(values + "]"));
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_EQ(*array, *object);

  // Stops before resources. Although everything inside resources is optional, the element itself
  // must be present, just as the key must be in the object form.
  const std::string ten = R"(["1.0", "1.0.0", "m-front", "model", "ollama", "m:4b", ["front", "summary"],
      [true, false, true, false], [4096, 8192, 8192, [4096, 8192]], ["supported", ["auto", "low"]]])";
  // Too few values are reported with the count that was expected; too many, as in the next check,
  // only with the length found.
  EXPECT_EQ(value_error<ModelManifest>(parse_json(ten)),
            "invalid length 10, expected struct ModelManifest with 11 elements");
  EXPECT_EQ(value_error<ModelManifest>(parse_json(values + ", 1]")),
            "invalid length 12, expected fewer elements in array");
  // A value that is neither object nor array is refused by the struct's name. Null gets the same
  // treatment and does not stand for an absent manifest.
  EXPECT_EQ(value_error<ModelManifest>(parse_json("\"m\"")), "invalid type: string \"m\", expected struct ModelManifest");
  EXPECT_EQ(value_error<ModelManifest>(parse_json("null")), "invalid type: null, expected struct ModelManifest");
}

// Reading straight from text adds a position to the message, which errors from an already parsed
// value do not carry in these tests. Column 16 is the closing quote of the second "id" key. The
// duplicate is reported although most required fields are missing as well, so it is caught before
// the check for completeness.
TEST(ModelManifest, ReadFromTextSeesDuplicatesAndPositions) {
  auto r = codec::from_text<ModelManifest>(R"({"id": "a", "id": "b"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "duplicate field `id` at line 1 column 16");
}

// The base agent document. It shares its first four keys with the model manifest and adds its own
// capabilities and requirements.
constexpr std::string_view kAgent = R"({
  "schema_version": "1.0", "component_version": "0.1.0", "id": "a1", "type": "agent",
  "capabilities": {"code_change": true, "plan": true, "debug": false, "review": true, "multitask": false, "tools": true},
  "requirements": ["workspace", "model_role"]
})";

// Reading the manifest does not prove its kind: the row that sets type to "model" still passes.
// Code that needs an agent has to look at type itself.
TEST(AgentManifest, ReadsAndRefuses) {
  auto a = codec::from_value<AgentManifest>(parse_json(kAgent));
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(a->type, ComponentType::Agent);
  // Six flags by position: code_change, plan, debug, review, multitask, tools. Only debug and
  // multitask are false.
  EXPECT_EQ(a->capabilities, (AgentCapabilities{true, true, false, true, false, true}));
  EXPECT_EQ(a->requirements, (std::vector<AgentRequirement>{AgentRequirement::Workspace, AgentRequirement::ModelRole}));

  // With requirements and capabilities both erased, capabilities is named, since field order
  // decides and not the order of the erasures. Enum names are exact, so "model-role" does not
  // stand for model_role. With just two variants the message says "expected `workspace` or
  // `model_role`" instead of "expected one of".
  run_edits<AgentManifest>(kAgent, {
      {"empty requirements", set("requirements", "[]"), ""},
      {"requirement repeated", set("requirements", "[\"workspace\", \"workspace\"]"), ""},
      {"hyphenated requirement", set("requirements", "[\"model-role\"]"),
       "unknown variant `model-role`, expected `workspace` or `model_role`"},
      {"requirements not an array", set("requirements", "\"workspace\""),
       "invalid type: string \"workspace\", expected a sequence"},
      {"missing requirements", erase({"requirements"}), "missing field `requirements`"},
      {"missing capabilities first", erase({"requirements", "capabilities"}), "missing field `capabilities`"},
      {"type is not compared", set("type", "\"model\""), ""},
      {"extra key", set("runtime", "\"x\""),
       "unknown field `runtime`, expected one of `schema_version`, `component_version`, `id`, `type`, "
       "`capabilities`, `requirements`"},
      {"capabilities as array", set("capabilities", "[true, true, true, true, true, true]"), ""},
      {"capabilities array short", set("capabilities", "[true]"),
       "invalid length 1, expected struct AgentCapabilities with 6 elements"},
      {"capabilities extra flag", set_in("capabilities", "vision", "true"),
       "unknown field `vision`, expected one of `code_change`, `plan`, `debug`, `review`, `multitask`, `tools`"},
  });

  json::Value doc = parse_json(kAgent);
  // Mixes both spellings of one variant, a plain string and a single-key object, in the same list.
  doc.as_object().set("requirements", parse_json("[\"workspace\", {\"workspace\": null}]"));
  auto twice = codec::from_value<AgentManifest>(doc);
  ASSERT_TRUE(twice.ok());
  // Requirements are a list and not a set: both entries are kept, so code that reads them must
  // cope with repeats.
  EXPECT_EQ(twice->requirements, (std::vector<AgentRequirement>{AgentRequirement::Workspace, AgentRequirement::Workspace}));
}

// The base guardrail document. Operations use all three capability states and the flags are mixed,
// so that fields read in the wrong order show up in the comparisons below.
constexpr std::string_view kGuardrail = R"({
  "schema_version": "1.0", "component_version": "2.0.1", "id": "g1", "type": "guardrail",
  "provider": {"protocol": "mvd-guardrail/1.0", "transport": {"type": "process-json", "mode": "single-request"},
               "entrypoint": "bin/adapter"},
  "operations": {"capabilities": "supported", "submit_task": "supported", "revalidate_task": "unsupported",
                 "get_task_status": "declared_unverified", "get_task_events": "unsupported", "cancel_task": "supported"},
  "capabilities": {"task_submission": true, "scope_validation": true, "candidate_validation": true,
                   "revalidation": false, "targeted_tests": false, "regression_tests": false, "events": true,
                   "candidate_state": false, "authoritative_verdicts": true, "fail_closed": true}
})";

// Covers the deepest manifest, where transport sits inside provider. Operations hold states while
// capabilities hold booleans, and the two forms are not interchangeable.
TEST(GuardrailManifest, ReadsAndRefuses) {
  auto g = codec::from_value<GuardrailManifest>(parse_json(kGuardrail));
  ASSERT_TRUE(g.ok()) << g.message();
  EXPECT_EQ(g->provider.protocol, "mvd-guardrail/1.0");
  EXPECT_EQ(g->provider.transport, (GuardrailTransport{"process-json", "single-request"}));
  EXPECT_EQ(g->provider.entrypoint, "bin/adapter");
  using S = CapabilityState;
  // Positional, in the order of the keys in kGuardrail: the fourth entry, get_task_status, is the
  // one that is declared but unverified.
  EXPECT_EQ(g->operations, (GuardrailOperations{S::Supported, S::Supported, S::Unsupported, S::DeclaredUnverified,
                                                S::Unsupported, S::Supported}));
  // Ten flags in key order, from task_submission to fail_closed. Adding or moving a field means
  // changing this list and the array rows below as well.
  EXPECT_EQ(g->capabilities,
            (GuardrailCapabilities{true, true, true, false, false, false, true, false, true, true}));

  // Makes an edit that replaces one key inside provider. The returned lambda captures by value
  // because it runs after this call has ended, when references to key and text would be dangling.
  auto set_provider = [](std::string key, std::string text) {
    return [=](json::Object& o) { o.find("provider")->as_object().set(key, parse_json(text)); };
  };
  // The boolean true is refused as an operation, because a state is expected there. Protocol and
  // transport mode are plain text to the reader: "persistent-stream" passes here and is turned
  // down only when the guardrail is resolved. Each nested structure accepts an array of its full
  // length and refuses a shorter one by naming the struct and its element count.
  run_edits<GuardrailManifest>(kGuardrail, {
      {"extra key", set("runtime_id", "\"x\""),
       "unknown field `runtime_id`, expected one of `schema_version`, `component_version`, `id`, `type`, "
       "`provider`, `operations`, `capabilities`"},
      {"capabilities without fail_closed", erase_in("capabilities", "fail_closed"),
       "missing field `fail_closed`"},
      {"capabilities eleventh key", set_in("capabilities", "sandbox", "true"),
       "unknown field `sandbox`, expected one of `task_submission`, `scope_validation`, `candidate_validation`, "
       "`revalidation`, `targeted_tests`, `regression_tests`, `events`, `candidate_state`, "
       "`authoritative_verdicts`, `fail_closed`"},
      {"capabilities as ten booleans", set("capabilities", "[true,true,true,true,true,true,true,true,true,false]"), ""},
      {"operation as boolean", set_in("operations", "submit_task", "true"),
       "invalid type: boolean `true`, expected string or map"},
      {"operations missing cancel_task", erase_in("operations", "cancel_task"),
       "missing field `cancel_task`"},
      {"operations seventh key", set_in("operations", "ping", "\"supported\""),
       "unknown field `ping`, expected one of `capabilities`, `submit_task`, `revalidate_task`, `get_task_status`, "
       "`get_task_events`, `cancel_task`"},
      {"operations as array", set("operations", R"(["supported","supported","supported","supported","supported","supported"])"), ""},
      {"operations array short", set("operations", R"(["supported"])"),
       "invalid length 1, expected struct GuardrailOperations with 6 elements"},
      {"transport as array", set_provider("transport", R"(["process-json", "persistent-stream"])"), ""},
      {"transport array short", set_provider("transport", R"(["process-json"])"),
       "invalid length 1, expected struct GuardrailTransport with 2 elements"},
      {"transport extra key", [](json::Object& o) {
         // Port goes two levels down, into transport within provider, so the edit walks there
         // itself. Both keys exist in kGuardrail, which the chained lookups depend on.
         o.find("provider")->as_object().find("transport")->as_object().set("port", json::Value(1));
       }, "unknown field `port`, expected `type` or `mode`"},
      {"provider as array", set("provider", R"(["p", ["process-json", "single-request"], "e"])"), ""},
      {"provider array short", set("provider", R"(["p"])"),
       "invalid length 1, expected struct GuardrailProvider with 3 elements"},
      {"provider missing entrypoint", erase_in("provider", "entrypoint"),
       "missing field `entrypoint`"},
  });
}

// The smallest manifest: the four shared keys plus runtime_id.
constexpr std::string_view kRuntime =
    R"({"schema_version": "1.0", "component_version": "1.0.0", "id": "r1", "type": "runtime", "runtime_id": "ollama"})";

// Covers the object form, single edits and the five-element array form. As with the model
// manifest, both forms must produce equal values.
TEST(RuntimeManifest, ReadsAndRefuses) {
  auto r = codec::from_value<RuntimeManifest>(parse_json(kRuntime));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->runtime_id, "ollama");
  EXPECT_EQ(r->type, ComponentType::Runtime);

  // The first row swaps runtime_id for the model manifest's runtime key. The document then has an
  // unknown key and a missing one, and the unknown key is the error reported.
  run_edits<RuntimeManifest>(kRuntime, {
      {"model manifest's key", [](json::Object& o) { o.erase("runtime_id"); o.set("runtime", json::Value("ollama")); },
       "unknown field `runtime`, expected one of `schema_version`, `component_version`, `id`, `type`, `runtime_id`"},
      {"type with capital", set("type", "\"Runtime\""),
       "unknown variant `Runtime`, expected one of `model`, `agent`, `guardrail`, `runtime`"},
      {"runtime_id null", set("runtime_id", "null"), "invalid type: null, expected a string"},
  });

  auto array = codec::from_value<RuntimeManifest>(parse_json(R"(["1.0", "1.0.0", "r1", "runtime", "ollama"])"));
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_EQ(*array, *r);
  // Without runtime_id the array has four values; a short array is refused as a whole and does not
  // leave the last field empty.
  EXPECT_EQ(value_error<RuntimeManifest>(parse_json(R"(["1.0", "1.0.0", "r1", "runtime"])")),
            "invalid length 4, expected struct RuntimeManifest with 5 elements");
  EXPECT_EQ(value_error<RuntimeManifest>(parse_json("true")),
            "invalid type: boolean `true`, expected struct RuntimeManifest");
}

// Reads the enum on its own, outside any manifest, so its messages are checked without a
// surrounding structure.
TEST(CapabilityState, ReadsItsForms) {
  struct Case {
    const char* text;
    // Empty means the text must be refused with the error beside it; when a state is given, the
    // error is not looked at.
    std::optional<CapabilityState> state;
    std::string error;
  };
  // The object form needs exactly one key, so {} and an object with two keys give the same
  // message. Null is required as that key's value but refused in place of the state itself.
  for (const Case& c : std::vector<Case>{
           {"\"declared_unverified\"", CapabilityState::DeclaredUnverified, ""},
           {"{\"supported\": null}", CapabilityState::Supported, ""},
           {"\"Supported\"", std::nullopt,
            "unknown variant `Supported`, expected one of `supported`, `unsupported`, `declared_unverified`"},
           {"{\"supported\": true}", std::nullopt, "invalid type: boolean `true`, expected unit"},
           {"{}", std::nullopt, "invalid value: map, expected map with a single key"},
           {"{\"supported\": null, \"unsupported\": null}", std::nullopt,
            "invalid value: map, expected map with a single key"},
           {"null", std::nullopt, "invalid type: null, expected string or map"},
       }) {
    auto r = codec::from_value<CapabilityState>(parse_json(c.text));
    if (c.state) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.message();
      EXPECT_EQ(*r, *c.state) << c.text;
    } else {
      // If the text is wrongly accepted, the left side becomes an empty string. That differs from
      // the expected error, so the row fails without asking a successful result for a message.
      EXPECT_EQ(r.ok() ? "" : r.message(), c.error) << c.text;
    }
  }
  // Writing uses the plain string, so a state read from the object form comes back out in the
  // shorter one.
  EXPECT_EQ(codec::to_compact(CapabilityState::DeclaredUnverified), "\"declared_unverified\"");
}

// Lookup by name neither trims nor folds case: "Model" and " model" give no value, which callers
// must handle.
TEST(ComponentType, FromNameIsExact) {
  EXPECT_EQ(component_type_from_name("guardrail"), ComponentType::Guardrail);
  EXPECT_EQ(component_type_from_name("runtime"), ComponentType::Runtime);
  EXPECT_FALSE(component_type_from_name("Model").has_value());
  EXPECT_FALSE(component_type_from_name(" model").has_value());
}

// Consistency is a separate question from reading: the reader accepts empty context choices, for
// example, while is_consistent rejects them. Code that relies on a declaration making sense has to
// ask for this check.
TEST(Declarations, Consistency) {
  struct ContextCase {
    ContextDeclaration d;
    bool consistent;
  };
  // Default and recommended must be among the choices, and none may exceed the largest supported
  // size. In the second row 65536 is above 32768, so it fails; in the fourth the default 4096 is
  // missing from {8192}. Equal sizes do not rescue the third row, whose choices are empty. Order
  // and repeats do not matter, and the default may exceed the recommendation, as 8192 against 4096
  // shows.
  for (const auto& c : std::vector<ContextCase>{
           {{32768, 65536, 65536, {32768, 65536}}, true},
           {{32768, 65536, 32768, {32768, 65536}}, false},  // recommended and a choice above the largest
           {{4096, 4096, 4096, {}}, false},
           {{4096, 8192, 8192, {8192}}, false},  // default not offered
           {{8192, 4096, 8192, {8192, 4096, 8192}}, true},  // unsorted, repeated, default above recommended
       })
    EXPECT_EQ(c.d.is_consistent(), c.consistent) << codec::to_compact(c.d);

  // Pairs an effort declaration with the expected answer. The state decides how strictly the
  // choices are judged.
  struct EffortCase {
    EffortDeclaration d;
    bool consistent;
  };
  using S = CapabilityState;
  // Unsupported passes even with two identical empty choices. The other two states need choices
  // that are neither blank nor repeated: "auto" twice fails, while "low" and " low" count as
  // different because nothing is trimmed before comparing. The U+3000 row needs a blank test that
  // knows Unicode spaces, since one limited to ASCII would let it through.
  for (const auto& c : std::vector<EffortCase>{
           {{S::Unsupported, {}}, true},
           {{S::Unsupported, {"", ""}}, true},
           {{S::Supported, {"auto", "auto"}}, false},
           {{S::Supported, {"low", " low"}}, true},  // compared as written
           {{S::Supported, {}}, false},
           {{S::DeclaredUnverified, {"auto", "\u3000"}}, false},  // ideographic space is blank
           {{S::DeclaredUnverified, {"auto", "high"}}, true},
       })
    EXPECT_EQ(c.d.is_consistent(), c.consistent) << codec::to_compact(c.d);
}

}  // namespace
}  // namespace mvd
