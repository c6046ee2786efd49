// The profile document's two readers (file text, IPC argument value) and its
// writers, checked against the cases that matter and against serde_json,
// whose messages and positions the profile files were written against.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/dev_dependency.hpp"
#include "profiles/profile_checks.hpp"
#include "profiles/profile_document.hpp"
#include "profiles/profile_text.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

using profile::MvdProfile;
using test::with;

// The reader's message, or the compact text it wrote back.
std::string from_file(const std::string& text) {
  // A document that reads comes back as compact JSON, which begins with a brace, so the "error: "
  // prefix is enough for the tests to tell a refusal from a result.
  auto p = MvdProfile::from_json(text);
  return p ? p->to_json() : "error: " + p.message();
}

// Two steps can fail here: json::parse on the raw text, then from_command_arg on the parsed value.
// Both failures get the same prefix, so a caller can't tell from it which step refused.
std::string from_arg(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return "error: " + v.message();
  auto p = MvdProfile::from_command_arg(*v);
  return p ? p->to_json() : "error: " + p.message();
}

// Used as search text in the edits below, so it has to match the default profile's text character
// for character, member order included.
const std::string kModes = R"("modes":{"agent":true,"plan":true,"debug":true,"multitask":true,"ask":true})";
const std::string kCeiling = R"("app_ram_ceiling_bytes":1073741824)";
// The whole guardrail object, so that a case can swap it for an array in one edit.
const std::string kGuardrail =
    R"({"mode":"standard","provider":"MVD Standard","executable_or_endpoint":null,"fail_closed":true})";

// The default profile with every record in its array form.
std::string whole_array() {
  // Ten elements, one for each place in the document. The sixth is written as an object whose
  // capabilities and effort are arrays and whose context is an object again, so both forms are
  // mixed at two depths. The last element is spelled out again as search text in the nine-element
  // case; change both together.
  return R"(["1.0","local-universal","Local Universal","",)"
         R"(["mvd-local-gguf","",["front"],[true,false,true,true,true,true],[262144,32768,[32768]],[true,["auto"],"auto"]],)"
         R"({"provider":"p","preferred_model":"","roles":[],"capabilities":[true,true,false,true,true,true],)"
         R"("context":{"max":1,"recommended":2,"choices":[]},"effort":[false,[],""]},)"
         R"(["forgecode","ForgeCode",[true,false,true,false,true],[]],)"
         R"(["external","Mon vérificateur",null,true],[true,true,false,false,true],["auto",true,false,"exclude",0]])";
}

struct Case {
  const char* what;
  std::string text;
  // The message both readers give ("" = reads), without the text reader's
  // position; `arg` is set where the value reader differs.
  std::string error;
  // Three states: nullopt means the value reader gives the same message as `error`, "" means it
  // accepts the text, and "no value" means the text does not parse as JSON, so there is nothing to
  // hand to that reader.
  std::optional<std::string> arg = std::nullopt;
};

std::vector<Case> cases() {
  // With two members gone, the expected message names only `id`: one missing field is reported,
  // not a list. The commas go with the members so that the text is still valid JSON.
  std::string no_id_no_modes = with(R"("id":"local-universal",)", "");
  no_id_no_modes = test::replaced(no_id_no_modes, kModes + ",", "");
  // Each row edits one spot of a valid document. Some sit on a boundary: 18446744073709551615 is
  // the largest u64 and reads, 4294967296 is one above the largest u32 and is refused. 1e9 and
  // 1073741824.0 are whole numbers but written as floats, so an integer field refuses them. With
  // six flags the text reader stops after the fifth and finds trailing characters, while the value
  // reader already holds the whole array and reports its length. Rows that replace a nested object
  // leave the old one under an unknown key "x", which keeps the braces balanced.
  return {
      {"default", test::default_profile_text(), ""},
      // A file that names a key twice is refused; the argument was parsed
      // into an object that keeps the last value.
      {"duplicate id", with(R"("id":"local-universal")", R"("id":"a","id":"b")"), "duplicate field `id`", ""},
      {"id and modes missing", no_id_no_modes, "missing field `id`"},
      {"description missing", with(R"("description":")", R"("notes":")"), "missing field `description`"},
      {"name in capitals", with(R"("name":)", R"("Name":)"), "missing field `name`"},
      {"null schema_version", with(R"("schema_version":"1.0")", R"("schema_version":null)"),
       "invalid type: null, expected a string"},
      {"null modes", with(kModes, R"("modes":null)"), "invalid type: null, expected struct ModeProfile"},
      {"modes without ask", with(R"(,"ask":true)", ""), "missing field `ask`"},
      {"plan as a string", with(R"("plan":true,"debug":true,"multitask":true,"ask")", R"("plan":"true","debug":true,"multitask":true,"ask")"),
       "invalid type: string \"true\", expected a boolean"},
      {"modes one flag", with(kModes, R"("modes":[true])"), "invalid length 1, expected struct ModeProfile with 5 elements"},
      {"modes as array", with(kModes, R"("modes":[true,true,false,false,true])"), ""},
      {"modes six flags", with(kModes, R"("modes":[true,true,false,false,true,true])"), "trailing characters",
       "invalid length 6, expected fewer elements in array"},
      {"ceiling 1e9", with(kCeiling, R"("app_ram_ceiling_bytes":1e9)"),
       "invalid type: floating point `1000000000`, expected u64"},
      {"ceiling -1", with(kCeiling, R"("app_ram_ceiling_bytes":-1)"), "invalid value: integer `-1`, expected u64"},
      {"ceiling as text", with(kCeiling, R"("app_ram_ceiling_bytes":"1")"), "invalid type: string \"1\", expected u64"},
      {"ceiling with fraction", with(kCeiling, R"("app_ram_ceiling_bytes":1073741824.0)"),
       "invalid type: floating point `1073741824`, expected u64"},
      {"ceiling zero", with(kCeiling, R"("app_ram_ceiling_bytes":0)"), ""},
      {"ceiling at 64 bits", with(kCeiling, R"("app_ram_ceiling_bytes":18446744073709551615)"), ""},
      {"trailing text", test::default_profile_text() + " x", "trailing characters", "no value"},
      {"trailing white space", test::default_profile_text() + " \n\t\r\n", ""},
      {"empty text", "", "EOF while parsing a value", "no value"},
      {"not an object", "\"profil\"", "invalid type: string \"profil\", expected struct MvdProfile"},
      {"endpoint absent", with(R"("executable_or_endpoint":null,)", ""), ""},
      {"endpoint text", with(R"("executable_or_endpoint":null)", R"("executable_or_endpoint":"/opt/g")"), ""},
      {"endpoint a number", with(R"("executable_or_endpoint":null)", R"("executable_or_endpoint":3)"),
       "invalid type: integer `3`, expected a string"},
      {"guardrail without fail_closed", with(R"(,"fail_closed":true)", ""), "missing field `fail_closed`"},
      // The array form has a place for the endpoint too.
      {"guardrail array without endpoint", with(kGuardrail, R"(["standard","MVD Standard",true])"),
       "invalid type: boolean `true`, expected a string"},
      {"guardrail array short", with(kGuardrail, R"(["standard","MVD Standard"])"),
       "invalid length 2, expected struct GuardrailProfile with 4 elements"},
      {"unknown keys", with(R"("id":"local-universal")", R"("extra":[1,{"a":null}],"id":"local-universal","Id":1)"), ""},
      {"capabilities null", with(R"("capabilities":{"code_change")", R"("capabilities":null,"x":{"code_change")"),
       "invalid type: null, expected struct AgentCapabilities"},
      {"context max as float", with(R"("max":262144)", R"("max":8192.0)"),
       "invalid type: floating point `8192`, expected u32"},
      {"context max above u32", with(R"("max":262144)", R"("max":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"role array of five", with(R"("coding":{)", R"("coding":["p","",[],[true,true,true,true,true,true],[1,2,[]]],"x":{)"),
       "invalid length 5, expected struct ModelRoleProfile with 6 elements"},
      {"whole document as array", whole_array(), ""},
      {"document array of nine", test::replaced(whole_array(), R"(,["auto",true,false,"exclude",0]])", "]"),
       "invalid length 9, expected struct MvdProfile with 10 elements"},
  };
}

TEST(ProfileDocument, ReadersRefuseWhatIsNotTheDocument) {
  for (const auto& c : cases()) {
    const std::string file = from_file(c.text);
    const std::string arg = from_arg(c.text);
    // An `arg` of "" has to win over a non-empty `error`, as in the duplicate id case, so the
    // choice rests on whether the optional is set and not on whether it is empty.
    const std::string arg_error = c.arg.value_or(c.error);
    if (c.error.empty()) {
      // rfind with position 0 can match only at the start of the string, so npos means that the
      // prefix is absent, whatever the document contains further on.
      EXPECT_EQ(file.rfind("error: ", 0), std::string::npos) << c.what << ": " << file;
    } else {
      // Including " at line " pins the end of the message and shows that a position follows,
      // without fixing its numbers here.
      EXPECT_EQ(file.rfind("error: " + c.error + " at line ", 0), 0u) << c.what << ": " << file;
    }
    // Texts that are no JSON value never reach the argument's reader.
    if (arg_error == "no value") continue;
    if (arg_error.empty()) {
      EXPECT_EQ(arg.rfind("error: ", 0), std::string::npos) << c.what << ": " << arg;
    } else {
      // Compared whole, because the value reader works on parsed data and has no position to add.
      EXPECT_EQ(arg, "error: " + arg_error) << c.what;
    }
  }
}

TEST(ProfileDocument, FileErrorsNameLineAndColumn) {
  std::string text = profile::default_profile().to_json_pretty();
  text = test::replaced(text, "\"fail_closed\": true", "\"fail_closed\": 1");
  auto p = MvdProfile::from_json(text);
  ASSERT_FALSE(p.ok());
  // The column follows from the two-space layout: four spaces of indentation and the 15 characters
  // of the key, colon and space put the 1 in column 20. The line number moves whenever the default
  // profile gains or loses a line above it.
  EXPECT_EQ(p.message(), "invalid type: integer `1`, expected a boolean at line 103 column 20");
  EXPECT_EQ(MvdProfile::from_json("\n  {\"id\": \"a\", \"id\": \"b\"}").message(),
            "duplicate field `id` at line 2 column 18");
}

TEST(ProfileDocument, DuplicateIdInArgumentKeepsTheLast) {
  // The repeated key is already reduced to its last value by the time the profile reader sees it,
  // so that reader has no duplicate to refuse.
  auto v = json::parse(with(R"("id":"local-universal")", R"("id":"a","id":"b")"));
  ASSERT_TRUE(v.ok());
  auto p = MvdProfile::from_command_arg(*v);
  ASSERT_TRUE(p.ok()) << p.message();
  EXPECT_EQ(p->id, "b");
}

TEST(ProfileDocument, ArrayFormsReadTheirValuesInOrder) {
  auto p = MvdProfile::from_json(whole_array());
  ASSERT_TRUE(p.ok()) << p.message();
  // The flags are mixed rather than all true, so a reader that shifted or swapped places would
  // show up in most of these comparisons.
  EXPECT_EQ(p->front.capabilities, (profile::ModelCapabilities{true, false, true, true, true, true}));
  EXPECT_EQ(p->front.context, (profile::ContextProfile{262144, 32768, {32768}}));
  EXPECT_EQ(p->agent.capabilities, (profile::AgentCapabilities{true, false, true, false, true}));
  EXPECT_EQ(p->guardrail, (profile::GuardrailProfile{"external", "Mon vérificateur", std::nullopt, true}));
  EXPECT_EQ(p->modes, (profile::ModeProfile{true, true, false, false, true}));
  EXPECT_EQ(p->resources, (profile::ResourceProfile{"auto", true, false, "exclude", 0}));
  auto v = json::parse(whole_array());
  ASSERT_TRUE(v.ok());
  auto q = MvdProfile::from_command_arg(*v);
  ASSERT_TRUE(q.ok()) << q.message();
  // Whole-profile equality also covers the sixth element, which has no comparison of its own
  // above.
  EXPECT_EQ(*q, *p);
}

TEST(ProfileDocument, WritersKeepEveryMemberAndReadBack) {
  MvdProfile p = profile::default_profile();
  // Outer blanks, a non-ASCII letter, quotes and a tab: the writer has to escape the last two,
  // leave the letter as it is and trim nothing.
  p.name = "  é \"q\"\t ";
  p.agent.supported_modes.clear();
  const std::string compact = p.to_json();
  EXPECT_NE(compact.find(R"("executable_or_endpoint":null)"), std::string::npos);
  EXPECT_NE(compact.find(R"("name":"  é \"q\"\t ")"), std::string::npos);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  // Holds only while no string in the default profile contains a colon followed by a space.
  EXPECT_EQ(compact.find(": "), std::string::npos);
  const std::string pretty = p.to_json_pretty();
  EXPECT_NE(pretty.find("\"supported_modes\": []"), std::string::npos);
  EXPECT_NE(pretty.back(), '\n');
  for (const std::string& text : {compact, pretty}) {
    auto back = MvdProfile::from_json(text);
    ASSERT_TRUE(back.ok()) << back.message();
    // Equality with the untrimmed name shows that from_json does not tidy values either.
    EXPECT_EQ(*back, p);
  }
}

// --- against serde_json ----------------------------------------------------------

class ProfileOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    auto path = test::serde_oracle_path();
    if (!path) MVD_SKIP_FOR_DEV_DEPENDENCY() << "serde oracle not built (needs cargo); ./dev builds it";
    proc_ = std::make_unique<test::LineProcess>(std::vector<std::string>{*path});
    ASSERT_TRUE(proc_->running());
  }

  // The process answers line by line. JSON escapes the newlines inside `text`, so even a
  // pretty-printed profile travels as a single request line.
  std::string theirs(const std::string& mode, const std::string& text) {
    std::string req;
    json::Writer w(req, false);
    w.begin_object();
    w.key("mode");
    w.string(mode);
    w.key("text");
    w.string(text);
    w.end_object();
    auto line = proc_->ask(req);
    // Failures come back as bracketed text that neither reader produces, so the comparison fails
    // and shows the cause instead of reading a missing answer.
    if (!line) return "<no answer from oracle>";
    auto v = json::parse(*line);
    if (!v || !v->get("ok") || !v->get_string("out")) return "<bad oracle line> " + *line;
    // Uses the same prefix as from_file and from_arg, so the strings can be compared directly.
    return (v->get("ok")->as_bool() ? "" : "error: ") + *v->get_string("out");
  }

  std::unique_ptr<test::LineProcess> proc_;
};

TEST_F(ProfileOracle, ReadersAndWritersAgree) {
  std::vector<std::string> texts;
  for (const auto& c : cases()) texts.push_back(c.text);
  texts.push_back(profile::default_profile().to_json_pretty());
  texts.push_back(test::replaced(profile::default_profile().to_json_pretty(), "\"fail_closed\": true", "\"fail_closed\": 1"));
  for (const auto& t : texts) {
    // Here the full message counts, position included, and the next check also compares
    // json::parse errors, which the table test skips as "no value".
    EXPECT_EQ(from_file(t), theirs("text_profile", t)) << t;
    EXPECT_EQ(from_arg(t), theirs("value_profile", t)) << t;
  }
  for (const auto& c : cases()) {
    auto p = MvdProfile::from_json(c.text);
    // Pretty output is compared only for texts that our text reader accepts.
    if (p) {
      EXPECT_EQ(p->to_json_pretty(), theirs("pretty_profile", c.text)) << c.what;
    }
  }
}

}  // namespace
}  // namespace mvd
