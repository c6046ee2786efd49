// The change records, the applied files, the task checkpoint and the task
// history read and written against serde_json reading the same
// declarations; each case also pins its outcome.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "agent/tasks/task_checkpoints.hpp"
#include "agent/tasks/task_history.hpp"
#include "records/applied_file.hpp"
#include "records/change_set.hpp"
#include "records/content_hash.hpp"
#include "records/json/parse.hpp"
#include "support/serde_oracle_fixture.hpp"

namespace mvd {
namespace {

using Answer = test::OracleAnswer;

// Reads a record straight from text, so a failure message can carry a line and column. A success
// is written back compactly, which compares the values read and not merely the fact that reading
// worked.
template <class T>
Answer from_text(const std::string& text) {
  auto r = codec::from_text<T>(text);
  if (!r) return {false, r.message()};
  return {true, codec::to_compact(*r)};
}

// Parses to a JSON value first and reads the record from that, so errors in the record carry no
// position. Malformed JSON is reported from the first step.
template <class T>
Answer from_value(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return {false, v.message()};
  auto r = codec::from_value<T>(*v);
  if (!r) return {false, r.message()};
  return {true, codec::to_compact(*r)};
}

class ChangeRecordsOracle : public test::SerdeOracleTest {
 protected:
  using Case = test::OracleCase;

  // Runs the cases through one of the two readers and compares each answer with the oracle's for
  // the same mode. T, the mode name and text_mode must describe the same record and route:
  // "text_..." goes with true and "value_..." with false. The compiler checks none of this, and a
  // mismatch would compare unlike things.
  template <class T>
  void agree(const std::string& mode, bool text_mode, const std::vector<Case>& cases) {
    test::expect_agreement(*this, mode, cases,
                           [&](const std::string& text) { return text_mode ? from_text<T>(text) : from_value<T>(text); });
  }
};

// The member is pasted in raw and must bring its own trailing comma. An empty string leaves
// before_hash out altogether, which is a different case from passing null.
std::string file_change(const std::string& before_hash_member) {
  return R"({"relative_path":"a.txt","operation":"modify",)" + before_hash_member +
         R"("after_hash":"7","additions":1,"deletions":0,"diff":"d","lines":[["added","x"]],"disposition":"retained"})";
}

// The hash is pasted in as a JSON token, so the caller chooses its type: 1 gives a number and
// "\"1\"" a string.
std::string change_set_with_hash(const std::string& hash) {
  return R"({"request_id":"r","task_id":"t","workspace":"/w","files":[)" + file_change("\"before_hash\":" + hash + ",") +
         R"(],"closed":false,"application_eligible":false,"applied":true})";
}

// A hash may be read from a decimal string, a plain unsigned number or null. The same rows run in
// both modes, so the expected errors stop before the position that only the text route adds.
TEST_F(ChangeRecordsOracle, HashRowsReadAsSerdeDoes) {
  // The limit is 2^64 - 1 = 18446744073709551615 in both forms. One more fails as a number with
  // the range message and as a string with the integer parser's own. The tokens -0, 1.0 and 1e3
  // are refused although their values are whole and in range: a number must be written as plain
  // digits. A string may have one leading "+" and leading zeros, but no spaces.
  std::vector<Case> cases = {
      {change_set_with_hash("\"18446744073709551615\""), "ok: "},
      {change_set_with_hash("18446744073709551615"), "ok: "},
      {change_set_with_hash("18446744073709551616"), "err: hash is outside the exact integer range"},
      {change_set_with_hash("-1"), "err: hash is outside the exact integer range"},
      {change_set_with_hash("-0"), "err: hash is outside the exact integer range"},
      {change_set_with_hash("1.0"), "err: hash is outside the exact integer range"},
      {change_set_with_hash("1e3"), "err: hash is outside the exact integer range"},
      {change_set_with_hash("true"), "err: hash must be a string"},
      {change_set_with_hash("[1]"), "err: hash must be a string"},
      {change_set_with_hash("{\"a\":1}"), "err: hash must be a string"},
      {change_set_with_hash("\"\""), "err: cannot parse integer from empty string"},
      {change_set_with_hash("\" 1\""), "err: invalid digit found in string"},
      {change_set_with_hash("\"-1\""), "err: invalid digit found in string"},
      {change_set_with_hash("\"+\""), "err: invalid digit found in string"},
      {change_set_with_hash("\"++1\""), "err: invalid digit found in string"},
      {change_set_with_hash("\"+007\""), "ok: "},
      {change_set_with_hash("\"18446744073709551616\""), "err: number too large to fit in target type"},
      {change_set_with_hash("null"), "ok: "},
  };
  agree<TaskChangeSet>("text_change_set", true, cases);
  agree<TaskChangeSet>("value_change_set", false, cases);
  // "+007" reads as 7 and is written back as its plain digits.
  auto r = codec::from_text<TaskChangeSet>(change_set_with_hash("\"+007\""));
  ASSERT_TRUE(r);
  // Both the file and its optional hash must be there before the next line reads them unchecked.
  ASSERT_TRUE(r->files.at(0).before_hash);
  EXPECT_EQ(r->files[0].before_hash->value, 7u);
}

// A record may come as an object or as an array in field order. In an array, only trailing fields
// that have defaults may be left off, and surplus elements are an error.
TEST_F(ChangeRecordsOracle, ChangeSetShapes) {
  const std::string fc = file_change(R"("before_hash":null,)");
  // TaskFileChange has 12 fields, the last two with defaults, so arrays of 10 and 11 elements pass
  // while 9 and 13 fail. The destination may be absent, as in fc, yet an explicit null is refused
  // because a default covers only a missing field. The additions value 4294967296 is 2^32, one
  // past the largest u32.
  std::vector<Case> cases = {
      // The hashes must be present even though null is accepted.
      {file_change(""), "err: missing field `before_hash`"},
      {R"({"relative_path":"a","operation":"create","before_hash":null,"additions":0,"deletions":0,"diff":"","lines":[],"disposition":"retained"})",
       "err: missing field `after_hash`"},
      {fc, "ok: "},
      {R"({"relative_path":"a","operation":"m","destination":null,"before_hash":null,"after_hash":null,"additions":0,"deletions":0,"diff":"","lines":[],"disposition":"r"})",
       "err: invalid type: null, expected a string"},
      {R"(["a","modify","","1",null,0,0,"d",[],"retained"])", "ok: "},
      {R"(["a","modify","","1",null,0,0,"d",[],"retained","prev"])", "ok: "},
      {R"(["a","modify","","1",null,0,0,"d",[]])", "err: invalid length 9, expected struct TaskFileChange with 12 elements"},
      {R"(["a","modify","","1",null,0,0,"d",[],"retained","p","q","extra"])", "err: "},
      {R"({"relative_path":"a","operation":"m","before_hash":null,"after_hash":null,"additions":4294967296,"deletions":0,"diff":"","lines":[],"disposition":"r"})",
       "err: invalid value: integer `4294967296`, expected u32"},
      {R"("a")", "err: invalid type: string \"a\", expected struct TaskFileChange"},
  };
  agree<TaskFileChange>("text_file_change", true, cases);
  agree<TaskFileChange>("value_file_change", false, cases);

  // Here 7 of the 10 fields are required, so 7 to 10 elements pass and 6 or 11 fail. The two forms
  // can be mixed, as with an object file inside an array set. Unknown keys are skipped together
  // with their nested values, and 1 does not stand for true.
  std::vector<Case> sets = {
      {R"(["r","t","/w",[],false,false,false])", "ok: "},
      {R"(["r","t","/w",[],false,false])", "err: invalid length 6, expected struct TaskChangeSet with 10 elements"},
      {R"(["r","t","/w",[],false,false,true,4294967295,"BASIC","n"])", "ok: "},
      {R"(["r","t","/w",[],false,false,true,1,"BASIC","n","extra"])", "err: "},
      {R"(["r","t","/w",[)" + fc + R"(],false,false,true,3])", "ok: "},
      {R"({"request_id":"r","task_id":"t","workspace":"/w","files":[],"closed":false,"application_eligible":false,"applied":false,"cycle":4294967296})",
       "err: invalid value: integer `4294967296`, expected u32"},
      {R"({"request_id":"r","task_id":"t","workspace":"/w","files":[],"application_eligible":false,"applied":false})",
       "err: missing field `closed`"},
      {R"({"request_id":"r","task_id":"t","workspace":"/w","files":[],"closed":false,"application_eligible":false,"applied":false,"extra":{"x":[1,{"y":2}]}})",
       "ok: "},
      {R"({"request_id":"r","task_id":"t","workspace":"/w","files":[],"closed":1,"application_eligible":false,"applied":false})",
       "err: invalid type: integer `1`, expected a boolean"},
      {"7", "err: invalid type: integer `7`, expected struct TaskChangeSet"},
  };
  agree<TaskChangeSet>("text_change_set", true, sets);
  agree<TaskChangeSet>("value_change_set", false, sets);
  // Only text can repeat a key.
  agree<TaskChangeSet>("text_change_set", true, {
      {R"({"request_id":"r","task_id":"t","workspace":"/w","files":[],"closed":false,"application_eligible":false,"applied":false,"cycle":1,"cycle":2})",
       "err: duplicate field `cycle` at line 1"},
      {change_set_with_hash("18446744073709551616"), "err: hash is outside the exact integer range at line 1 column"},
  });
}

// Unlike the change set's hashes, a checksum is a JSON number and a string is refused.
TEST_F(ChangeRecordsOracle, AppliedFilesAndCheckpoints) {
  // The first row gives its keys out of order with an extra one; the record is written back in
  // field order without it. With {"checksum":"12"} the type error wins over the missing path,
  // because values are checked as they are met and missing fields only once the object ends. With
  // a valid checksum, the missing path is what gets reported.
  agree<AppliedFile>("text_applied_file", true, {
      {R"({"checksum":18446744073709551615,"path":"/w/a","other":[1]})", "ok: {\"path\":\"/w/a\",\"checksum\":18446744073709551615}"},
      {R"({"path":"/w/a","checksum":0})", "ok: "},
      {R"({"checksum":"12"})", "err: invalid type: string \"12\", expected u64"},
      {R"({"checksum":12})", "err: missing field `path`"},
      {R"({})", "err: missing field `path`"},
      {R"({"path":"/w/a","checksum":"12"})", "err: invalid type: string \"12\", expected u64"},
      {R"({"path":"/w/a","checksum":-1})", "err: invalid value: integer `-1`, expected u64"},
      {R"({"path":"/w/a","checksum":1.5})", "err: invalid type: floating point `1.5`, expected u64"},
      {R"({"path":"/w/a","checksum":null})", "err: invalid type: null, expected u64"},
      {R"({"path":"/w/a","checksum":1,"path":"/w/b"})", "err: duplicate field `path`"},
      {R"(["/w/a",5])", "ok: "},
      {R"(["/w/a"])", "err: invalid length 1, expected struct AppliedFile with 2 elements"},
      {R"(["/w/a",5,6])", "err: "},
      {R"(true)", "err: invalid type: boolean `true`, expected struct AppliedFile"},
  });
  const std::string without_validations =
      "{\n  \"request_id\": \"r\",\n  \"task_id\": \"t\",\n  \"workspace\": \"/w\",\n  \"objective\": \"o\",\n"
      "  \"model\": \"m\",\n  \"provider\": \"agent\",\n  \"stopped\": \"cancelled\",\n  \"completed_tools\": [],\n"
      "  \"applied_files\": [],\n  \"status\": \"interrupted\"\n}";
  // The checksum 14695981039346656037 is above the signed 64-bit maximum, so it must be held
  // unsigned throughout. White space after the object is accepted, while any other character there
  // is an error.
  agree<TaskCheckpoint>("text_checkpoint", true, {
      {without_validations, "err: missing field `validations` at line 12 column 1"},
      {R"({"request_id":"r","task_id":"t","workspace":"/w","objective":"o","model":"m","provider":"agent","stopped":"s","completed_tools":["read_file"],"applied_files":[{"path":"/w/a","checksum":14695981039346656037}],"validations":["test"],"status":"interrupted"} )",
       "ok: "},
      {R"({"request_id":"r","task_id":"t","workspace":"/w","objective":"o","model":"m","provider":"agent","stopped":"s","completed_tools":[],"applied_files":[{"path":"/w/a","checksum":"1"}],"validations":[],"status":"interrupted"})",
       "err: invalid type: string \"1\", expected u64"},
      {R"({"request_id":"r","task_id":"t","workspace":"/w","objective":"o","model":"m","provider":"agent","stopped":"s","completed_tools":[],"applied_files":[],"validations":[],"status":"interrupted"} x)",
       "err: trailing characters"},
  });
  // The cycles are change sets under the same rules, so the eight-element array form works inside
  // a history, and an error inside a cycle fails the whole history. A cycle with just request_id
  // reports task_id, the first missing field in order.
  agree<PersistedTaskHistory>("text_task_history", true, {
      {R"({"schema_version":1,"request_id":"r","task_id":"t","workspace":"/w","cycles":[["r","t","/w",[],false,false,true,2]],"updated_at_ms":5})",
       "ok: "},
      {R"({"schema_version":1,"request_id":"r","task_id":"t","workspace":"/w","cycles":[{"request_id":"r"}],"updated_at_ms":5})",
       "err: missing field `task_id`"},
      {R"({"schema_version":1,"request_id":"r","task_id":"t","workspace":"/w","cycles":[]})", "err: missing field `updated_at_ms`"},
  });
}

// The hash of empty input is the 64-bit FNV-1a offset basis, the state before any byte is mixed
// in.
TEST(ContentHash, KnownValuesAndWrittenForm) {
  EXPECT_EQ(content_hash(""), 14695981039346656037ull);
  EXPECT_EQ(content_hash("hello\n"), 12230792304413059251ull);
  // The state carries over between updates, so how the input is split does not change the result:
  // "hel" then "lo\n" equals "hello\n".
  Fnv1a64 pieces;
  pieces.update("hel");
  pieces.update("lo\n");
  EXPECT_EQ(pieces.value(), content_hash("hello\n"));

  // No before hash is set, so it must be written as null. The fields left at their defaults are
  // written as well, and the hashes appear as strings.
  TaskFileChange created;
  created.relative_path = "n.txt";
  created.operation = "create";
  created.after_hash = ContentHash{content_hash("")};
  created.disposition = "retained";
  TaskChangeSet set;
  set.request_id = "r";
  set.task_id = "t";
  set.workspace = "/w";
  set.files = {created};
  EXPECT_EQ(codec::to_compact(set),
            R"({"request_id":"r","task_id":"t","workspace":"/w","files":[{"relative_path":"n.txt","operation":"create",)"
            R"("destination":"","before_hash":null,"after_hash":"14695981039346656037","additions":0,"deletions":0,)"
            R"("diff":"","lines":[],"disposition":"retained","previous_content":"","proposed_content":""}],)"
            R"("closed":false,"application_eligible":false,"applied":false,"cycle":0,"guardrail_verdict":"","guardrail_note":""})");
  // Zero is a real hash and distinct from an absent one, so it is written as "0" and not null. The
  // other two values sit at the top of their ranges: a signed or narrower type anywhere on the way
  // would break the round trip.
  set.files[0].before_hash = ContentHash{0};
  set.files[0].after_hash = ContentHash{UINT64_MAX};
  set.cycle = UINT32_MAX;
  auto back = codec::from_text<TaskChangeSet>(codec::to_pretty(set));
  ASSERT_TRUE(back) << back.message();
  EXPECT_EQ(*back, set);
  EXPECT_NE(codec::to_compact(set).find(R"("before_hash":"0","after_hash":"18446744073709551615")"), std::string::npos);
}

// The argument is read by the same rules as a stored set, so the array form is accepted, and other
// keys such as action are ignored. An absent key and an unreadable value both fail with a message
// that starts with the argument and the command.
TEST(ChangeSetCommandArg, ReadsTheChangeSetArgumentOrNamesIt) {
  auto args = json::parse(R"({"changeSet":["r","t","/w",[],false,false,false],"action":"keep_all"})");
  ASSERT_TRUE(args);
  auto set = TaskChangeSet::from_command_arg("review_change_set", *args);
  ASSERT_TRUE(set) << set.message();
  EXPECT_EQ(set->request_id, "r");

  auto missing = json::parse(R"({"action":"keep_all"})");
  EXPECT_EQ(TaskChangeSet::from_command_arg("apply_task_change_set", *missing).message(),
            "invalid args `changeSet` for command `apply_task_change_set`: command apply_task_change_set missing "
            "required key changeSet");
  auto bad = json::parse(R"({"changeSet":{"request_id":"r"}})");
  // The key is present but its object stops after request_id, so the prefix is followed by the
  // record reader's own error.
  EXPECT_EQ(TaskChangeSet::from_command_arg("review_change_set", *bad).message(),
            "invalid args `changeSet` for command `review_change_set`: missing field `task_id`");
}

}  // namespace
}  // namespace mvd
