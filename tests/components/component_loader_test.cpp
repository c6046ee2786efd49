// The component loader: each step's outcome and the fields it has filled by
// then, the privilege-key walk, versions, validation, and the built-in model
// manifests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/builtin_model_manifests.hpp"
#include "components/component_loader.hpp"
#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

std::string reason(const LoadedComponent& c) {
  if (auto* i = std::get_if<load_status::Invalid>(&c.status)) return i->reason;
  return "(not invalid: " + status_debug_text(c.status) + ")";
}

const std::string kModel = R"({"schema_version": "1.0", "component_version": "1.2.3", "id": "m1", "type": "model",
  "runtime": "ollama", "model": "m:1b", "roles": ["coding"],
  "capabilities": {"chat": true, "vision": false, "tools": true, "structured_output": true},
  "context": {"default": 4096, "recommended": 4096, "max_supported": 8192, "choices": [4096, 8192]},
  "effort": {"state": "supported", "choices": ["auto"]}, "resources": {}})";

// kModel with one member replaced (by text substitution of its value).
std::string model_with(const std::string& from, const std::string& to) {
  std::string s = kModel;
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

TEST(ComponentLoader, DigestIsTakenOfEveryInput) {
  auto empty = load_component_manifest("here", "");
  EXPECT_EQ(empty.location, "here");
  EXPECT_EQ(empty.digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(reason(empty).rfind("invalid json: EOF while parsing a value at line 1 column 0", 0), 0u) << reason(empty);
  EXPECT_FALSE(empty.manifest.has_value());

  auto abc = load_component_manifest("x", "abc");
  EXPECT_EQ(abc.digest, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ComponentLoader, StepsInOrder) {
  struct Case {
    const char* what;
    std::string bytes;
    ComponentLoadStatus status;
  };
  using namespace load_status;
  const std::vector<Case> cases = {
      {"array", "[]", Invalid{"manifest must be a JSON object"}},
      {"empty object", "{}", Invalid{"schema_version is required"}},
      {"privilege before schema", R"({"admin": true})",
       Invalid{"manifest cannot grant admin; trust and privileges are assigned by MVD"}},
      {"first privilege key in key order", R"({"trust_level": 1, "admin": 1})",
       Invalid{"manifest cannot grant admin; trust and privileges are assigned by MVD"}},
      {"nested value searched before later keys", R"({"trust_level": 1, "capabilities": {"permissions": 1}})",
       Invalid{"manifest cannot grant permissions; trust and privileges are assigned by MVD"}},
      {"inside an array in resources", model_with(R"("resources": {})", R"("resources": {"x": [1, {"full_disk": false}]})"),
       Invalid{"manifest cannot grant full_disk; trust and privileges are assigned by MVD"}},
      {"escaped key", R"({"\u0061dmin": 0})",
       Invalid{"manifest cannot grant admin; trust and privileges are assigned by MVD"}},
      {"privilege value is not a key", R"({"schema_version": "admin"})", IncompatibleSchema{"admin"}},
      {"schema as number", R"({"schema_version": 1.0})", Invalid{"schema_version is required"}},
      {"schema 1.0.0", R"({"schema_version": "1.0.0", "type": "model", "id": "a", "component_version": "1.0.0"})",
       IncompatibleSchema{"1.0.0"}},
      {"schema with a space", R"({"schema_version": " 1.0"})", IncompatibleSchema{" 1.0"}},
      {"type missing", R"({"schema_version": "1.0"})", Invalid{"type is required"}},
      {"type not a string", R"({"schema_version": "1.0", "type": {"model": null}})", Invalid{"type is required"}},
      {"type with capital", R"({"schema_version": "1.0", "type": "Model"})", UnknownType{"Model"}},
      {"extra key", model_with(R"("resources": {})", R"("resources": {}, "extra": 1)"),
       Invalid{"invalid manifest: unknown field `extra`, expected one of `schema_version`, `component_version`, "
               "`id`, `type`, `runtime`, `model`, `roles`, `capabilities`, `context`, `effort`, `resources`"}},
      {"version of two parts", model_with(R"("1.2.3")", R"("1.0")"),
       Invalid{"component_version must be major.minor.patch, found 1.0"}},
      {"blank id", model_with(R"("id": "m1")", R"("id": " \t")"), Invalid{"model id, runtime, and model are required"}},
      {"blank model", model_with(R"("m:1b")", R"("")"), Invalid{"model id, runtime, and model are required"}},
      {"no roles", model_with(R"(["coding"])", "[]"), Invalid{"model roles are required"}},
      {"roles checked before the version", model_with(R"(["coding"])", "[]").replace(kModel.find("1.2.3"), 5, "x"),
       Invalid{"model roles are required"}},
      {"inconsistent context", model_with(R"("max_supported": 8192)", R"("max_supported": 4096)"),
       Invalid{"context declaration is inconsistent"}},
      {"inconsistent effort", model_with(R"(["auto"])", R"(["auto", "auto"])"),
       Invalid{"effort declaration is inconsistent"}},
      {"unsupported effort needs no choices", model_with(R"({"state": "supported", "choices": ["auto"]})",
                                                         R"({"state": "unsupported", "choices": []})"),
       Available{}},
      {"valid", kModel, Available{}},
  };
  for (const auto& c : cases) {
    auto loaded = load_component_manifest("test://", c.bytes);
    EXPECT_EQ(loaded.status, c.status) << c.what << ": " << status_debug_text(loaded.status);
    EXPECT_EQ(loaded.manifest.has_value(), loaded.available()) << c.what;
  }
}

TEST(ComponentLoader, KeepsWhatWasReadBeforeTheFailingStep) {
  auto schema = load_component_manifest("l", R"({"schema_version": "2.0", "type": "model", "id": "a", "component_version": "1.0.0"})");
  EXPECT_EQ(schema.schema_version, "2.0");
  EXPECT_FALSE(schema.kind || schema.id || schema.version);

  auto extra = load_component_manifest("l", model_with(R"("resources": {})", R"("resources": {}, "extra": 1)"));
  EXPECT_EQ(extra.kind, ComponentType::Model);
  EXPECT_EQ(extra.id, "m1");
  EXPECT_EQ(extra.version, (ComponentVersion{1, 2, 3}));
  EXPECT_FALSE(extra.manifest.has_value());

  auto version = load_component_manifest("l", model_with(R"("1.2.3")", R"("1.0")"));
  EXPECT_EQ(version.id, "m1");
  EXPECT_FALSE(version.version.has_value());

  auto ok = load_component_manifest("l", kModel);
  ASSERT_TRUE(ok.available());
  EXPECT_EQ(ok.kind, ComponentType::Model);
  EXPECT_EQ(ok.schema_version, "1.0");
  EXPECT_EQ(ok.id, "m1");
  EXPECT_EQ(ok.version, (ComponentVersion{1, 2, 3}));
  ASSERT_TRUE(std::holds_alternative<ModelManifest>(*ok.manifest));
  EXPECT_EQ(std::get<ModelManifest>(*ok.manifest).model, "m:1b");
}

TEST(ComponentLoader, ReadsAndValidatesEachKind) {
  const std::string agent = R"({"schema_version": "1.0", "component_version": "1.0.0", "id": "a1", "type": "agent",
      "capabilities": [true, true, true, true, true, true], "requirements": []})";
  const std::string guardrail = R"({"schema_version": "1.0", "component_version": "1.0.0", "id": "g1", "type": "guardrail",
      "provider": {"protocol": "mvd-guardrail/1.0", "transport": {"type": "process-json", "mode": "MODE"}, "entrypoint": "ENTRY"},
      "operations": ["supported", "supported", "supported", "supported", "supported", "supported"],
      "capabilities": [true, true, true, true, true, true, true, true, true, true]})";
  const std::string runtime = R"({"schema_version": "1.0", "component_version": "1.0.0", "id": "r1", "type": "runtime", "runtime_id": "RID"})";
  auto sub = [](std::string s, const std::string& from, const std::string& to) { return s.replace(s.find(from), from.size(), to); };

  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;  // "" = available
  };
  for (const auto& c : std::vector<Case>{
           {"agent", agent, ""},
           {"agent blank id", sub(agent, "\"a1\"", "\"\""), "agent id is required"},
           {"agent version", sub(agent, "1.0.0", "01.0.0"), "component_version must be major.minor.patch, found 01.0.0"},
           {"agent reader", sub(agent, "[]", "[\"cloud\"]"),
            "invalid manifest: unknown variant `cloud`, expected `workspace` or `model_role`"},
           {"guardrail single-request", sub(sub(guardrail, "MODE", "single-request"), "ENTRY", "a"), ""},
           {"guardrail persistent-stream", sub(sub(guardrail, "MODE", "persistent-stream"), "ENTRY", "a"), ""},
           {"guardrail mode with capitals", sub(sub(guardrail, "MODE", "Single-Request"), "ENTRY", "a"),
            "guardrail transport is not process-json single-request or persistent-stream"},
           {"guardrail other transport", sub(sub(sub(guardrail, "MODE", "single-request"), "ENTRY", "a"), "process-json", "socket"),
            "guardrail transport is not process-json single-request or persistent-stream"},
           {"guardrail blank entrypoint", sub(sub(guardrail, "MODE", "single-request"), "ENTRY", " "),
            "guardrail id and entrypoint are required"},
           {"guardrail blank protocol", sub(sub(sub(guardrail, "MODE", "x"), "ENTRY", "a"), "mvd-guardrail/1.0", ""),
            "guardrail protocol is required"},
           {"guardrail reader", sub(guardrail, "\"MODE\"", "5"),
            "invalid manifest: invalid type: integer `5`, expected a string"},
           {"runtime", sub(runtime, "RID", "ollama"), ""},
           {"runtime blank runtime_id", sub(runtime, "RID", "\u00a0"), "runtime id and runtime_id are required"},
           {"runtime version", sub(sub(runtime, "RID", "o"), "1.0.0", "1.0.0.0"),
            "component_version must be major.minor.patch, found 1.0.0.0"},
       }) {
    auto loaded = load_component_manifest("l", c.bytes);
    if (c.reason.empty()) {
      EXPECT_TRUE(loaded.available()) << c.what << ": " << status_debug_text(loaded.status);
    } else {
      EXPECT_EQ(reason(loaded), c.reason) << c.what;
    }
  }

  auto g = load_component_manifest("l", sub(sub(guardrail, "MODE", "single-request"), "ENTRY", "a"));
  ASSERT_TRUE(g.available());
  EXPECT_EQ(component_kind(*g.manifest), ComponentType::Guardrail);
  EXPECT_EQ(std::get<GuardrailManifest>(*g.manifest).provider.entrypoint, "a");
}

TEST(ComponentLoader, ValidationChecksTheType) {
  auto loaded = load_component_manifest("l", kModel);
  ASSERT_TRUE(loaded.available());
  auto model = std::get<ModelManifest>(*loaded.manifest);
  model.type = ComponentType::Agent;
  EXPECT_EQ(validate_component_manifest(model), "model manifest type mismatch");
  EXPECT_EQ(validate_component_manifest(RuntimeManifest{"1.0", "1.0.0", "r", ComponentType::Model, "o"}),
            "runtime manifest type mismatch");
  EXPECT_EQ(validate_component_manifest(AgentManifest{"1.0", "1.0.0", "a", ComponentType::Runtime, {}, {}}),
            "agent manifest type mismatch");
  GuardrailManifest g;
  g.type = ComponentType::Model;
  EXPECT_EQ(validate_component_manifest(g), "guardrail manifest type mismatch");
}

TEST(ComponentVersion, Parse) {
  struct Case {
    const char* text;
    std::optional<ComponentVersion> version;
  };
  for (const auto& c : std::vector<Case>{
           {"1.2.3", ComponentVersion{1, 2, 3}},
           {"0.0.0", ComponentVersion{0, 0, 0}},
           {"+1.2.3", ComponentVersion{1, 2, 3}},
           {"18446744073709551615.0.10", ComponentVersion{18446744073709551615ull, 0, 10}},
           {"18446744073709551616.0.0", std::nullopt},
           {"1.0", std::nullopt},
           {"1.0.0.0", std::nullopt},
           {"01.2.3", std::nullopt},
           {"1.00.0", std::nullopt},
           {"1.2.-3", std::nullopt},
           {"1.2.3 ", std::nullopt},
           {"1..3", std::nullopt},
           {"1.2.", std::nullopt},
           {"1.+.3", std::nullopt},
           {"1.++2.3", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(parse_component_version(c.text), c.version) << c.text;
    EXPECT_EQ(check_component_version(c.text).has_value(), !c.version.has_value()) << c.text;
  }
  EXPECT_EQ(check_component_version(" 1.0.0"), "component_version must be major.minor.patch, found  1.0.0");
}

TEST(ComponentLoader, StatusDebugText) {
  EXPECT_EQ(status_debug_text(load_status::Available{}), "Available");
  EXPECT_EQ(status_debug_text(load_status::Duplicate{}), "Duplicate");
  EXPECT_EQ(status_debug_text(load_status::Invalid{"say \"no\"\n"}), "Invalid { reason: \"say \\\"no\\\"\\n\" }");
  EXPECT_EQ(status_debug_text(load_status::IncompatibleSchema{"2.0"}), "IncompatibleSchema { found: \"2.0\" }");
  EXPECT_EQ(status_debug_text(load_status::UnknownType{"Model"}), "UnknownType { found: \"Model\" }");
}

TEST(UnicodeSpace, TrimAndBlank) {
  EXPECT_EQ(trim_unicode_space("\u2003 a b\t\u00a0\r\n"), "a b");
  EXPECT_EQ(trim_unicode_space("\u200b"), "\u200b");  // zero width space is not white space
  EXPECT_EQ(trim_unicode_space("\xc2"), "\xc2");      // a cut sequence is kept
  EXPECT_EQ(trim_unicode_space(" \x80"), "\x80");
  EXPECT_TRUE(is_blank("\u3000\u2028\u0085 "));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" é "));
}

TEST(BuiltinModelManifests, LoadAsAvailableModels) {
  for (std::string_view text : BUILTIN_MODEL_MANIFESTS) {
    auto loaded = load_component_manifest(BUILTIN_MODEL_MANIFEST_LOCATION, text);
    EXPECT_TRUE(loaded.available()) << status_debug_text(loaded.status);
    EXPECT_EQ(loaded.kind, ComponentType::Model);
    EXPECT_EQ(loaded.schema_version, "1.0");
    EXPECT_EQ(loaded.version, (ComponentVersion{1, 0, 0}));
    EXPECT_EQ(loaded.location, "builtin://model");
  }

  auto manifests = parse_builtin_model_manifests(BUILTIN_MODEL_MANIFESTS);
  ASSERT_EQ(manifests.size(), 2u);
  const auto& front = manifests[0];
  EXPECT_EQ(front.id, "qwen3.5-4b-front");
  EXPECT_EQ(front.runtime, "ollama");
  EXPECT_EQ(front.model, "qwen3.5:4b");
  EXPECT_EQ(front.roles, (std::vector<ModelRole>{ModelRole::Front, ModelRole::Routing, ModelRole::Summary}));
  EXPECT_EQ(front.capabilities, (ModelCapabilities{true, true, true, true}));
  const std::vector<std::uint32_t> choices = {32768, 65536, 131072, 196608, 262144};
  EXPECT_EQ(front.context, (ContextDeclaration{32768, 32768, 262144, choices}));
  EXPECT_EQ(front.effort, (EffortDeclaration{CapabilityState::Supported, {"auto", "low", "medium", "high"}}));
  EXPECT_FALSE(front.resources.min_memory_bytes.has_value());

  const auto& coding = manifests[1];
  EXPECT_EQ(coding.id, BUILTIN_CODING_MANIFEST_ID);
  EXPECT_EQ(coding.model, "qwen3.6:35b-a3b-coding");
  EXPECT_EQ(coding.roles, (std::vector<ModelRole>{ModelRole::Coding, ModelRole::Review}));
  EXPECT_EQ(coding.capabilities, (ModelCapabilities{true, false, true, true}));
  EXPECT_EQ(coding.context, (ContextDeclaration{131072, 131072, 262144, choices}));
  EXPECT_EQ(coding.effort, front.effort);
  EXPECT_FALSE(coding.resources.min_memory_bytes.has_value());
}

TEST(BuiltinModelManifests, ShippedAsIndentedTextWithCrlf) {
  auto manifests = parse_builtin_model_manifests(BUILTIN_MODEL_MANIFESTS);
  for (std::size_t i = 0; i < manifests.size(); ++i) {
    // Two-space indentation with keys in declared order is the indented
    // writer's form; the shipped text has CRLF in place of each LF.
    // The writer spells out the undeclared memory as null where the text has
    // an empty object.
    std::string pretty = codec::to_pretty(manifests[i]);
    const std::string no_memory = "{\n    \"min_memory_bytes\": null\n  }";
    ASSERT_NE(pretty.find(no_memory), std::string::npos);
    pretty.replace(pretty.find(no_memory), no_memory.size(), "{}");
    std::string expected;
    for (char c : pretty) {
      if (c == '\n') expected += '\r';
      expected += c;
    }
    EXPECT_EQ(BUILTIN_MODEL_MANIFESTS[i], expected);
  }
}

TEST(BuiltinModelManifestsDeathTest, DefectiveTextStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(parse_builtin_model_manifest("{}"),
               "builtin model manifest is invalid: Invalid \\{ reason: \"schema_version is required\" \\}");
  const std::string runtime = R"({"schema_version": "1.0", "component_version": "1.0.0", "id": "r", "type": "runtime", "runtime_id": "o"})";
  EXPECT_DEATH(parse_builtin_model_manifest(runtime), "builtin model manifest is invalid: Available");
}

}  // namespace
}  // namespace mvd
