// The v1.1 profile document: its strict reader, the request records inside
// it, and the written form (generic values, empty members left out).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "records/codec/codec.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "records/record_edits.hpp"
#include "records/profile_v11.hpp"

namespace mvd {
namespace {

using test::Edit;
using test::erase_in;
using test::parse_json;
using test::run_edits;
using test::set;
using test::set_in;

// The valid starting document for the tests below. The edit table depends on its members being
// present: set_in and erase_in look up the outer object and use the result without a check.
constexpr std::string_view kProfile = R"({
  "schema_version": "1.1", "id": "p1", "name": "Portable", "description": "pour le code",
  "workspace": {"name": "site"},
  "front": {"model": "qwen3.5-4b-front", "context": 32768, "effort": "auto"},
  "coding": {"model": "qwen3.6-35b-coding", "agent": "mvd-native", "context": 131072, "effort": "high"},
  "guardrail": {"mode": "external", "selection": "auto", "required_capabilities": ["fail_closed", "events"]},
  "modes": {"agent": true, "plan": true, "debug": false, "multitask": false, "ask": true},
  "resources": {"strategy": "balanced"}
})";

TEST(ProfileV11, ReadsEveryField) {
  auto p = codec::from_value<ProfileV11>(parse_json(kProfile));
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->schema_version, "1.1");
  EXPECT_EQ(p->id, "p1");
  EXPECT_EQ(p->name, "Portable");
  EXPECT_EQ(p->description, "pour le code");
  EXPECT_EQ(p->workspace.name, "site");
  // Whole nested records are compared, so a member read into the wrong place fails even when the
  // others are right.
  EXPECT_EQ(p->front, (ModelRequest{"qwen3.5-4b-front", 32768, "auto"}));
  EXPECT_EQ(p->coding, (CodingRequest{"qwen3.6-35b-coding", "mvd-native", 131072, "high"}));
  EXPECT_EQ(p->guardrail, (GuardrailPreference{"external", "auto", {"fail_closed", "events"}}));
  EXPECT_EQ(p->modes, (ModeFlags{true, true, false, false, true}));
  EXPECT_EQ(p->resources.strategy, "balanced");
}

// Strictness here means that unknown keys, missing keys, wrong types and out-of-range integers are
// each refused with an exact message. Some leniency is deliberate in the table too: the reader
// checks form and not meaning, so another schema version or an empty id passes. An optional member
// such as agent may be absent or null, while description and required_capabilities may be absent
// but not null.
TEST(ProfileV11, RefusesWhatIsNotItsForm) {
  // Each row holds a label, a change to the document and the expected message, where an empty
  // message means the document must still read. With both resources and name erased, the error
  // names name, the first in declared order. Records also read from arrays by position: for
  // coding, ["m"] reports length 2 and not 1, because the optional agent slot is passed over
  // before context is found missing. For guardrail, ["basic"] is enough, since both later members
  // have defaults.
  const std::vector<Edit> edits = {
      {"description absent", [](json::Object& o) { o.erase("description"); }, ""},
      {"description null", set("description", "null"), "invalid type: null, expected a string"},
      {"other schema passes", set("schema_version", "\"1.0\""), ""},
      {"empty id passes", set("id", "\"\""), ""},
      {"extra top-level key", set("privacy", "{}"),
       "unknown field `privacy`, expected one of `schema_version`, `id`, `name`, `description`, `workspace`, "
       "`front`, `coding`, `guardrail`, `modes`, `resources`"},
      {"first missing key", [](json::Object& o) { o.erase("resources"); o.erase("name"); }, "missing field `name`"},
      {"workspace unknown key", set_in("workspace", "path", "\"/tmp\""), "unknown field `path`, expected `name`"},
      {"workspace as array", set("workspace", "[\"site\"]"), ""},
      {"workspace empty array", set("workspace", "[]"), "invalid length 0, expected struct WorkspaceMeta with 1 element"},
      {"workspace number", set("workspace", "3"), "invalid type: integer `3`, expected struct WorkspaceMeta"},
      {"resources unknown key", set_in("resources", "gpu", "1"), "unknown field `gpu`, expected `strategy`"},
      {"resources empty array", set("resources", "[]"),
       "invalid length 0, expected struct ResourcePreference with 1 element"},
      {"resources name not a string", set_in("resources", "strategy", "1"), "invalid type: integer `1`, expected a string"},
      {"context at the limit", set_in("front", "context", "4294967295"), ""},
      {"context above u32", set_in("front", "context", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {"context negative", set_in("front", "context", "-1"), "invalid value: integer `-1`, expected u32"},
      {"context fraction", set_in("front", "context", "8192.5"), "invalid type: floating point `8192.5`, expected u32"},
      {"front missing effort", erase_in("front", "effort"), "missing field `effort`"},
      {"front unknown key", set_in("front", "agent", "\"a\""),
       "unknown field `agent`, expected one of `model`, `context`, `effort`"},
      {"front array short", set("front", "[\"m\", 1]"), "invalid length 2, expected struct ModelRequest with 3 elements"},
      {"coding without agent", erase_in("coding", "agent"), ""},
      {"coding agent null", set_in("coding", "agent", "null"), ""},
      {"coding agent number", set_in("coding", "agent", "5"), "invalid type: integer `5`, expected a string"},
      {"coding only the model", set("coding", "[\"m\"]"), "invalid length 2, expected struct CodingRequest with 4 elements"},
      {"coding array with null agent", set("coding", "[\"m\", null, 1, \"auto\"]"), ""},
      {"coding array long", set("coding", "[\"m\", null, 1, \"auto\", 2]"), "invalid length 5, expected fewer elements in array"},
      {"coding unknown key", set_in("coding", "comment", "\"\""),
       "unknown field `comment`, expected one of `model`, `agent`, `context`, `effort`"},
      {"guardrail only mode", [](json::Object& o) { o.set("guardrail", parse_json(R"({"mode": "basic"})")); }, ""},
      {"guardrail selection null", set_in("guardrail", "selection", "null"), ""},
      {"guardrail capabilities null", set_in("guardrail", "required_capabilities", "null"),
       "invalid type: null, expected a sequence"},
      {"guardrail capability number", set_in("guardrail", "required_capabilities", "[\"a\", 2]"),
       "invalid type: integer `2`, expected a string"},
      {"guardrail missing mode", erase_in("guardrail", "mode"), "missing field `mode`"},
      {"guardrail array of the mode", set("guardrail", "[\"basic\"]"), ""},
      {"guardrail array of mode and selection", set("guardrail", "[\"external\", \"auto\"]"), ""},
      {"guardrail empty array", set("guardrail", "[]"),
       "invalid length 0, expected struct GuardrailPreference with 3 elements"},
      {"guardrail array long", set("guardrail", "[\"a\", null, [], 1]"), "invalid length 4, expected fewer elements in array"},
      {"modes sixth flag", set_in("modes", "review", "true"),
       "unknown field `review`, expected one of `agent`, `plan`, `debug`, `multitask`, `ask`"},
      {"modes missing ask", erase_in("modes", "ask"), "missing field `ask`"},
      {"mode flag as number", set_in("modes", "plan", "0"), "invalid type: integer `0`, expected a boolean"},
      {"modes as array", set("modes", "[false, false, false, false, true]"), ""},
      {"modes array short", set("modes", "[false]"), "invalid length 1, expected struct ModeFlags with 5 elements"},
  };
  // Each row starts from a freshly parsed document, so changes don't add up and rows can be
  // reordered or removed freely.
  run_edits<ProfileV11>(kProfile, edits);
}

// Covers the values left behind when members are absent, which the edit table can't show because
// it looks only at the error message.
TEST(ProfileV11, AbsentMembersTakeTheirDefaults) {
  json::Value doc = parse_json(kProfile);
  doc.as_object().erase("description");
  // Here the member stays present but holds a default-constructed Value, which must read as an
  // unset agent, just as a missing key does.
  doc.as_object().find("coding")->as_object().set("agent", json::Value());
  doc.as_object().set("guardrail", parse_json(R"({"mode": "basic"})"));
  auto p = codec::from_value<ProfileV11>(doc);
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->description, "");
  EXPECT_FALSE(p->coding.agent.has_value());
  EXPECT_FALSE(p->guardrail.selection.has_value());
  EXPECT_TRUE(p->guardrail.required_capabilities.empty());

  // Two of three elements: the array ends before the capabilities, which then take their default,
  // the empty list.
  auto pair = codec::from_value<GuardrailPreference>(parse_json(R"(["external", "g1"])"));
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(*pair, (GuardrailPreference{"external", "g1", {}}));
}

// The whole document may also be an array with its members in declared order, and the nested
// records may be arrays in turn.
TEST(ProfileV11, ArrayForm) {
  // The closing bracket is left off on purpose, so the same text can be closed as it stands or
  // first extended by an eleventh element.
  const std::string values = R"(["1.1", "p1", "Portable", "d", ["site"], ["f", 8192, "auto"], ["c", null, 4096, "low"],
      ["basic"], [true, false, false, false, true], ["balanced"])";
  auto p = codec::from_value<ProfileV11>(parse_json(values + "]"));
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->description, "d");
  // In the array form an unset agent in the middle needs an explicit null to hold its place;
  // leaving it out would shift context into its position.
  EXPECT_EQ(p->coding, (CodingRequest{"c", std::nullopt, 4096, "low"}));
  EXPECT_EQ(p->resources.strategy, "balanced");

  // Gives the reader's message, or an empty string if the value reads, so an unexpected success
  // shows up as a mismatch.
  auto error = [](std::string_view text) { return test::value_error<ProfileV11>(parse_json(text)); };
  // The defaulted description is passed over; the count is that of `workspace`.
  EXPECT_EQ(error(R"(["1.1", "p1", "Portable"])"), "invalid length 4, expected struct ProfileV11 with 10 elements");
  // Ten members fill the record, and one more element makes eleven; it is refused rather than
  // ignored.
  EXPECT_EQ(error(values + ", 1]"), "invalid length 11, expected fewer elements in array");
  EXPECT_EQ(error("\"p\""), "invalid type: string \"p\", expected struct ProfileV11");
}

TEST(ProfileV11, TextReaderSeesDuplicates) {
  // The text also lacks most of the required members, yet the repeated id is what gets reported:
  // the duplicate is met while reading, before missing fields are considered.
  auto r = codec::from_text<ProfileV11>(R"({"id": "a", "name": "b", "id": "c"})");
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // exact column open.
  EXPECT_EQ(r.message().rfind("duplicate field `id` at line 1 column", 0), 0u) << r.message();
}

// to_value() gives generic objects, whose keys come out sorted: model is declared first but is
// written after context and effort. An unset optional is left out, while an agent set to an empty
// string is kept, so the two states stay distinct in the written form.
TEST(ProfileV11, RequestRecordsWrittenWithoutEmptyMembers) {
  struct Case {
    const char* what;
    json::Value value;
    const char* compact;
  };
  // The temporary vector lives until the loop ends because the range-for binds it to a reference.
  for (const auto& c : std::vector<Case>{
           {"model request", ModelRequest{"f", 8192, "auto"}.to_value(), R"({"context":8192,"effort":"auto","model":"f"})"},
           {"no agent", CodingRequest{"c", std::nullopt, 4096, "low"}.to_value(),
            R"({"context":4096,"effort":"low","model":"c"})"},
           {"empty agent is set", CodingRequest{"c", "", 4096, "low"}.to_value(),
            R"({"agent":"","context":4096,"effort":"low","model":"c"})"},
           {"only the mode", GuardrailPreference{"basic", std::nullopt, {}}.to_value(), R"({"mode":"basic"})"},
           {"full preference", GuardrailPreference{"external", "auto", {"events"}}.to_value(),
            R"({"mode":"external","required_capabilities":["events"],"selection":"auto"})"},
           {"modes", ModeFlags{true, false, true, false, true}.to_value(),
            R"({"agent":true,"ask":true,"debug":true,"multitask":false,"plan":false})"},
           {"workspace", WorkspaceMeta{"w"}.to_value(), R"({"name":"w"})"},
           {"resources", ResourcePreference{"s"}.to_value(), R"({"strategy":"s"})"},
       })
    EXPECT_EQ(json::to_compact(c.value), c.compact) << c.what;
}

TEST(ProfileV11, DocumentWrittenAsSortedValueAndReadBack) {
  auto p = codec::from_value<ProfileV11>(parse_json(kProfile));
  ASSERT_TRUE(p.ok());
  // Keys are sorted at every level, but the elements of required_capabilities keep their own
  // order, since array order is part of the value.
  EXPECT_EQ(json::to_compact(p->to_value()),
            R"({"coding":{"agent":"mvd-native","context":131072,"effort":"high","model":"qwen3.6-35b-coding"},)"
            R"("description":"pour le code","front":{"context":32768,"effort":"auto","model":"qwen3.5-4b-front"},)"
            R"("guardrail":{"mode":"external","required_capabilities":["fail_closed","events"],"selection":"auto"},)"
            R"("id":"p1","modes":{"agent":true,"ask":true,"debug":false,"multitask":false,"plan":true},)"
            R"("name":"Portable","resources":{"strategy":"balanced"},"schema_version":"1.1","workspace":{"name":"site"}})");

  // Works on a copy, so the full profile is still there for the round trip at the end.
  ProfileV11 bare = *p;
  // The description is a plain string, so empty and absent are the same state for it, and an empty
  // one is left out when written.
  bare.description.clear();
  bare.coding.agent.reset();
  bare.guardrail = {"off", std::nullopt, {}};
  json::Value written = bare.to_value();
  EXPECT_FALSE(written.as_object().contains("description"));
  EXPECT_FALSE(written.get("coding")->as_object().contains("agent"));
  EXPECT_EQ(json::to_compact(*written.get("guardrail")), R"({"mode":"off"})");

  // Omission must lose nothing: each member left out of bare comes back as the default it had, so
  // the record read back equals the one written.
  for (const ProfileV11& original : {*p, bare}) {
    auto back = codec::from_value<ProfileV11>(original.to_value());
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(*back, original);
  }
}

}  // namespace
}  // namespace mvd
