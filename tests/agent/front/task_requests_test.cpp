// The task run and compaction requests, read from parsed values, against
// serde_json reading the same declarations; and the defaults they promise.
#include "agent/front/task_requests.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "records/json/parse.hpp"
#include "support/serde_oracle_fixture.hpp"

namespace mvd {
namespace {

using test::OracleAnswer;
using test::OracleCase;

// Holds the decoding of two request types to the answers serde_json gives for the same JSON. This
// reader parses a text, decodes it as T and writes it back compactly, or returns the message of
// the first stage that failed; agree hands it to the oracle fixture with a mode name and the
// cases. A bare "ok: " in a case asks for acceptance without spelling out the value. The last test
// bypasses the oracle and checks defaults on the decoded fields.
template <class T>
OracleAnswer ours(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return {false, v.message()};
  auto r = codec::from_value<T>(*v);
  if (!r) return {false, r.message()};
  return {true, codec::to_compact(*r)};
}

using TaskRequestsOracle = test::SerdeOracleTest;

// T and the mode name must describe the same request, and the compiler cannot check that because
// the mode is plain text. A new call has to pair them by hand.
template <class T>
void agree(TaskRequestsOracle& t, const std::string& mode, const std::vector<OracleCase>& cases) {
  test::expect_agreement(t, mode, cases, ours<T>);
}

// The three required fields without braces, so that a case can append further fields before it
// closes the object.
const std::string kBase = R"("request_id":"r","user_input":"u","mode":"agent")";

// In object form, missing fields are reported in declaration order, so {"unknown":1} names
// request_id. A wrong type is met while reading and wins over a missing field: "autonomy":5
// without a mode gives the type error. Unknown keys are ignored whatever their value.
TEST_F(TaskRequestsOracle, EvaluationRequest) {
  // The message count is an unsigned 32-bit integer: 4294967295 passes, 4294967296 does not, and
  // 3.0 or 1e3 are refused as floating point although whole. Null is accepted for task_id and
  // workspace, but not for fields with a text default. An array is read by position and needs its
  // first five elements, so four fail on the absent workspace even though an object may omit it; a
  // sixteenth element is refused.
  agree<RuntimeEvaluationRequest>(*this, "value_evaluation_request", {
      {"{" + kBase + "}",
       R"(ok: {"request_id":"r","task_id":null,"user_input":"u","mode":"agent","workspace":null,"web_access":"",)"
       R"("autonomy":"always_ask","live_facts":"","conversation":[],"pinned_context":"","compacted_context":"",)"
       R"("covered_message_count":0,"prior_reads":[],"work_effort":"balanced","native_reasoning":"provider"})"},
      {R"({"request_id":"r","user_input":"u"})", "err: missing field `mode`"},
      {R"({"unknown":1})", "err: missing field `request_id`"},
      {R"({"request_id":"r","user_input":"u","mode":"m","autonomy":5,"work_effort":null})", "err: invalid type: integer `5`"},
      {R"({"request_id":"r","user_input":"u","autonomy":5})", "err: invalid type: integer `5`"},
      {"{" + kBase + R"(,"covered_message_count":3.0})", "err: invalid type: floating point `3`"},
      {"{" + kBase + R"(,"covered_message_count":-1})", "err: invalid value: integer `-1`"},
      {"{" + kBase + R"(,"covered_message_count":4294967296})", "err: invalid value: integer `4294967296`"},
      {"{" + kBase + R"(,"covered_message_count":4294967295})", "ok: "},
      {"{" + kBase + R"(,"covered_message_count":1e3})", "err: invalid type: floating point"},
      {"{" + kBase + R"(,"web_access":null})", "err: invalid type: null"},
      {"{" + kBase + R"(,"task_id":null,"workspace":null})", "ok: "},
      {"{" + kBase + R"(,"task_id":"t","workspace":" /w "})", "ok: "},
      {"{" + kBase + R"(,"conversation":[{"role":"user"}]})", "err: missing field `content`"},
      {"{" + kBase + R"(,"conversation":[["assistant","hi"],{"role":"user","content":"x","extra":1}]})", "ok: "},
      {"{" + kBase + R"(,"conversation":["text"]})", "err: invalid type: string \"text\""},
      {"{" + kBase + R"(,"conversation":{}})", "err: invalid type: map"},
      {"{" + kBase + R"(,"prior_reads":[{"path":"a","sha256":"b"},["c","d"]]})", "ok: "},
      {"{" + kBase + R"(,"prior_reads":[{"path":"a"}]})", "err: missing field `sha256`"},
      {"{" + kBase + R"(,"zzz":null,"aaa":[1]})", "ok: "},
      {R"(["r",null,"u","agent",null])", "ok: "},
      {R"(["r",null,"u","agent"])", "err: invalid length 4, expected struct RuntimeEvaluationRequest with 15 elements"},
      {R"(["r","t","u","agent","/w","readonly","safe_auto","f",[],"p","c",2,[],"max","on"])", "ok: "},
      {R"(["r","t","u","agent","/w","readonly","safe_auto","f",[],"p","c",2,[],"max","on",0])",
       "err: invalid length 16, expected fewer elements in array"},
      {R"(["r",null,"u","agent",null,null])", "err: invalid type: null"},
      {"\"r\"", "err: invalid type: string \"r\", expected struct RuntimeEvaluationRequest"},
      {"null", "err: invalid type: null"},
  });
}

// Only model, num_ctx and messages are required. Decoding checks the type of num_ctx, not whether
// it is useful, so 0 passes here.
TEST_F(TaskRequestsOracle, CompactRequest) {
  const std::string msgs = R"([{"role":"user","content":"a"}])";
  // In array form messages comes fifth, behind two texts that have defaults. A list in third place
  // is therefore read as the summary and fails as "expected a string". A short array fills those
  // defaults first: ["m",1] gets as far as messages at index 4, so the error says length 4, not 2.
  agree<ContextCompactRequest>(*this, "value_compact_request", {
      {R"({"model":"m","num_ctx":4096,"messages":)" + msgs + "}",
       R"(ok: {"model":"m","num_ctx":4096,"existing_summary":"","pinned_context":"","messages":[{"role":"user","content":"a"}],)"
       R"("keep_alive":"5m","request_id":""})"},
      {R"({"model":"m","messages":)" + msgs + "}", "err: missing field `num_ctx`"},
      {R"({"x":1})", "err: missing field `model`"},
      {R"({"keep_alive":null,"num_ctx":1,"messages":[]})", "err: invalid type: null"},
      {R"({"model":"m","num_ctx":0,"messages":[]})", "ok: "},
      {R"({"model":"m","num_ctx":8192.5,"messages":[]})", "err: invalid type: floating point `8192.5`"},
      {R"({"model":"m","num_ctx":-1,"messages":[]})", "err: invalid value: integer `-1`"},
      {R"({"model":"m","num_ctx":1,"messages":[["assistant","b"]]})", "ok: "},
      {R"({"model":"m","num_ctx":1,"messages":["hello"]})", "err: invalid type: string \"hello\""},
      {R"({"model":"m","num_ctx":1,"messages":[],"keep_alive":"0","request_id":" r "})", "ok: "},
      {R"(["m",1,)" + msgs + "]", "err: invalid type: sequence, expected a string"},
      {R"(["m",1,"s","p",)" + msgs + "]", "ok: "},
      {R"(["m",1,"s","p"])", "err: invalid length 4, expected struct ContextCompactRequest with 7 elements"},
      {R"(["m",1])", "err: invalid length 4"},
      {R"(["m",1,"s","p",[],"30m","r"])", "ok: "},
      {R"(["m",1,"s","p",[],"30m","r",null])", "err: invalid length 8, expected fewer elements in array"},
      {"7", "err: invalid type: integer `7`, expected struct ContextCompactRequest"},
  });
}

TEST(TaskRequests, DefaultsAndNullableFields) {
  auto r = codec::from_value<RuntimeEvaluationRequest>(
      *json::parse(R"({"request_id":"r","user_input":"u","mode":"Agent","task_id":null})"));
  ASSERT_TRUE(r.ok()) << r.message();
  // An explicit null and an absent key end up alike: task_id was null, workspace was left out, and
  // both are empty.
  EXPECT_FALSE(r->task_id);
  EXPECT_FALSE(r->workspace);
  EXPECT_EQ(r->autonomy, "always_ask");
  EXPECT_EQ(r->work_effort, "balanced");
  EXPECT_EQ(r->native_reasoning, "provider");
  EXPECT_EQ(r->mode, "Agent");  // read as given; the evaluation parses it
  // The array stops after messages, so keep_alive and request_id take their defaults. The message
  // is itself an array, read as role then content.
  auto c = codec::from_value<ContextCompactRequest>(*json::parse(R"(["m",8,"","",[["user","x"]]])"));
  ASSERT_TRUE(c.ok()) << c.message();
  EXPECT_EQ(c->keep_alive, "5m");
  EXPECT_EQ(c->request_id, "");
  // Stops the test on a wrong size, since the next line indexes the first message.
  ASSERT_EQ(c->messages.size(), 1u);
  EXPECT_EQ(c->messages[0].content, "x");
}

}  // namespace
}  // namespace mvd
