// The front turn's request read from a parsed value and the front model's
// answer read from text, both against serde_json reading the same
// declarations; the reply writers against hand-written key orders.
#include "agent/front/front_records.hpp"

#include <gtest/gtest.h>

#include "ipc/command_args.hpp"
#include "profiles/profile_checks.hpp"
#include "support/serde_oracle_fixture.hpp"

namespace mvd {
namespace {

using test::OracleAnswer;
using test::OracleCase;

// Parses the text into a value first and reads the record from that value, the way a command
// argument arrives. Either step can fail, and its message becomes the answer. On success the
// record is written back as compact JSON, so the comparison covers the defaults that were filled
// in and the key order, not just acceptance.
OracleAnswer read_request(const std::string& text) {
  auto v = json::parse(text);
  if (!v) return {false, v.message()};
  auto r = FrontTurnRequest::from_command_arg(*v);
  if (!r) return {false, r.message()};
  return {true, codec::to_compact(*r)};
}

// Reads the record straight from the text with no value in between, so messages can carry a
// position: `{"reply":"ok"}` is 14 characters long, and the missing `route` is noticed at its
// closing brace, column 14. A repeated key is also visible here and is refused.
OracleAnswer read_output(const std::string& text) {
  auto r = FrontModelOutput::from_json(text);
  if (!r) return {false, r.message()};
  return {true, codec::to_compact(*r)};
}

class FrontRecordsOracle : public test::SerdeOracleTest {};

const std::string kMsgs = R"([{"role":"user","content":"Bonjour"}])";
// The five keys given here come without the surrounding braces, so a case can append
// `,"key":value` before closing the object. It is built from kMsgs, which therefore has to stay
// defined above it.
const std::string kRequired =
    R"("front_model":"f","coding_model":"c","num_ctx":8192,"mode":"agent","messages":)" + kMsgs;

// A bare `ok: ` or `err: ` in the table pins only the outcome, because read_request always returns
// the full JSON or message after it. The longer entries pin the wording too. The first case spells
// out the whole record and so fixes every default and the order of the 17 keys.
TEST_F(FrontRecordsOracle, FrontTurnRequest) {
  // Things to keep when changing the reader: num_ctx takes 4294967295 but not one more, and 8192.0
  // is refused although it is whole. An absent pinned_context becomes "", yet an explicit null is
  // an error; workspace and app_context accept null. Members are checked in key order, so in
  // `{"num_ctx":-1,"mode":"x"}` the mode is reported. In the array form workspace, the sixth
  // element, must be present although its key may be left out: five elements fail, six pass, and
  // the remaining eleven take their defaults.
  test::expect_agreement(*this, "value_front_turn_request", {
      {"{" + kRequired + "}",
       R"(ok: {"front_model":"f","coding_model":"c","num_ctx":8192,"mode":"agent","messages":[{"role":"user","content":"Bonjour"}],)"
       R"("workspace":null,"app_context":null,"attachment_paths":[],"resource_policy":"auto","front_effort":"auto",)"
       R"("work_effort":"balanced","native_reasoning":"provider","compacted_context":"","pinned_context":"",)"
       R"("request_id":"","task_id":"","rapide":false})"},
      // missing keys, in table order
      {R"({"coding_model":"c","num_ctx":1,"mode":"ask"})", "err: missing field `front_model`"},
      {R"({"front_model":"f","coding_model":"c","mode":"ask","messages":[]})", "err: missing field `num_ctx`"},
      // wrong types and values
      {"{" + kRequired + R"(,"pinned_context":null})", "err: invalid type: null, expected a string"},
      {"{" + kRequired + R"(,"workspace":null,"app_context":null})", "ok: "},
      {"{" + kRequired + R"(,"workspace":7})", "err: invalid type: integer `7`, expected a string"},
      {"{" + kRequired + R"(,"app_context":{"b":[1,{"z":null}],"a":true}})", "ok: "},
      {"{" + kRequired + R"(,"attachment_paths":{}})", "err: invalid type: map, expected a sequence"},
      {"{" + kRequired + R"(,"attachment_paths":["/a.png",1]})", "err: invalid type: integer `1`"},
      {"{" + kRequired + R"(,"rapide":"true"})", "err: invalid type: string \"true\", expected a boolean"},
      {R"({"front_model":"f","coding_model":"c","num_ctx":"8192","mode":"ask","messages":[]})",
       "err: invalid type: string \"8192\", expected u32"},
      {R"({"front_model":"f","coding_model":"c","num_ctx":4294967295,"mode":"ask","messages":[]})", "ok: "},
      {R"({"front_model":"f","coding_model":"c","num_ctx":4294967296,"mode":"ask","messages":[]})",
       "err: invalid value: integer `4294967296`, expected u32"},
      {R"({"front_model":"f","coding_model":"c","num_ctx":-1,"mode":"ask","messages":[]})",
       "err: invalid value: integer `-1`, expected u32"},
      {R"({"front_model":"f","coding_model":"c","num_ctx":8192.0,"mode":"ask","messages":[]})",
       "err: invalid type: floating point `8192`, expected u32"},
      // the mode
      {R"({"front_model":"f","coding_model":"c","num_ctx":1,"mode":"Agent","messages":[]})",
       "err: unknown variant `Agent`, expected one of `agent`, `plan`, `debug`, `multitask`, `ask`"},
      {R"({"front_model":"f","coding_model":"c","num_ctx":1,"mode":"review","messages":[]})",
       "err: unknown variant `review`"},
      {R"({"front_model":"f","coding_model":"c","num_ctx":1,"mode":{"agent":null},"messages":[]})", "ok: "},
      {R"({"front_model":"f","coding_model":"c","num_ctx":1,"mode":{"agent":1},"messages":[]})", "err: "},
      {R"({"front_model":"f","coding_model":"c","num_ctx":1,"mode":{"agent":null,"ask":null},"messages":[]})", "err: "},
      {R"({"front_model":"f","coding_model":"c","num_ctx":1,"mode":5,"messages":[]})", "err: "},
      // messages
      {R"({"front_model":"f","coding_model":"c","num_ctx":1,"mode":"plan","messages":[{"role":"user"}]})",
       "err: missing field `content`"},
      {R"({"front_model":"f","coding_model":"c","num_ctx":1,"mode":"plan","messages":[["assistant","a"]]})", "ok: "},
      {R"({"front_model":"f","coding_model":"c","num_ctx":1,"mode":"plan","messages":["x"]})",
       "err: invalid type: string \"x\", expected struct FrontConversationMessage"},
      // two bad members: the one whose key sorts first; a bad member before a missing key
      {R"({"mode":"Agent","coding_model":5})", "err: invalid type: integer `5`, expected a string"},
      {R"({"num_ctx":-1,"mode":"x"})", "err: unknown variant `x`"},
      {R"({"coding_model":"c","rapide":1})", "err: invalid type: integer `1`, expected a boolean"},
      {R"({"num_ctx":1,"mode":"ask"})", "err: missing field `front_model`"},
      // unknown keys are skipped, whatever they hold
      {"{" + kRequired + R"(,"zzz":{"deep":[null]},"AAA":1})", "ok: "},
      // the array form
      {R"(["f","c",512,"debug",[],null])", "ok: "},
      {R"(["f","c",512,"debug",[]])", "err: invalid length 5, expected struct FrontTurnRequest with 17 elements"},
      {R"(["f","c",512,"debug",[],"/w",{"k":1},["/i.png"],"min_memory","high","max","on","s","p","r","t",true])",
       "ok: "},
      {R"(["f","c",512,"debug",[],"/w",{"k":1},["/i.png"],"min_memory","high","max","on","s","p","r","t",true,0])",
       "err: invalid length 18, expected fewer elements in array"},
      {R"(["f","c",512,"debug",[],null,null,null])", "err: invalid type: null, expected a sequence"},
      {"\"front\"", "err: invalid type: string \"front\", expected struct FrontTurnRequest"},
      {"null", "err: invalid type: null, expected struct FrontTurnRequest"},
  }, read_request);
}

// Covers the model's answer with its nested drafts. Unknown keys are skipped, but a fault inside a
// known one fails the whole answer, so a caller never receives only the good drafts.
TEST_F(FrontRecordsOracle, FrontModelOutput) {
  // Holds just the two required keys, so the case that echoes it back shows the defaults of the
  // other six.
  const std::string draft = R"({"task_type":"CODE_CHANGE","objective":"o"})";
  // The array forms differ in their last element: the answer may stop after two because
  // task_drafts has a default, while a draft needs all eight, including a null
  // clarification_question that the object form may omit. In the last nesting case the first inner
  // bracket opens a draft in array form, and the next one stands where the task_type string
  // belongs, so reading stops there. 200 levels is past serde_json's usual recursion limit of 128,
  // which makes the skipped case a real test of skipping.
  test::expect_agreement(*this, "text_front_model_output", {
      {R"({"route":"TASK","reply":"ok"})", R"(ok: {"route":"TASK","reply":"ok","task_drafts":[]})"},
      {R"({"reply":"ok"})", "err: missing field `route` at line 1 column 14"},
      {R"({"route":"TASK","reply":"a","reply":"b"})", "err: duplicate field `reply`"},
      {R"({"route":"TASK","reply":"ok","extra":{"n":[1,2,{"x":null}]}})", "ok: "},
      {R"({"route":"TASK","reply":"ok"} trailing)", "err: trailing characters"},
      {R"({"route":"TASK","reply":"ok","task_drafts":[)" + draft + "]}",
       R"(ok: {"route":"TASK","reply":"ok","task_drafts":[{"task_type":"CODE_CHANGE","objective":"o","preserve":[],)"
       R"("scope_hints":[],"validation_intent":[],"subtasks":[],"clarification_needed":false,"clarification_question":null}]})"},
      // one bad draft fails the whole output
      {R"({"route":"TASK","reply":"","task_drafts":[)" + draft + R"(,{"task_type":"PLAN"}]})",
       "err: missing field `objective`"},
      {R"({"route":"TASK","reply":"","task_drafts":[{"task_type":"PLAN","objective":"o","clarification_needed":"true"}]})",
       "err: invalid type: string \"true\", expected a boolean"},
      {R"({"route":"TASK","reply":"","task_drafts":[{"task_type":"PLAN","objective":"o","objective":"p"}]})",
       "err: duplicate field `objective`"},
      {R"({"route":"TASK","reply":"","task_drafts":[{"task_type":"PLAN","objective":"o","preserve":null}]})",
       "err: invalid type: null, expected a sequence"},
      {R"({"route":"TASK","reply":"","task_drafts":[{"task_type":"PLAN","objective":"o","clarification_question":null,"x":{"y":{}}}]})",
       "ok: "},
      // array forms
      {R"(["TASK","ok"])", "ok: "},
      {R"(["TASK"])", "err: invalid length 1, expected struct FrontModelOutput with 3 elements"},
      {R"(["TASK","ok",[]])", "ok: "},
      {R"(["TASK","ok",[],1])", "err: "},
      {R"(["TASK","ok",[["PLAN","o",[],[],[],[],false,null]]])", "ok: "},
      {R"(["TASK","ok",[["PLAN","o",[],[],[],[],false]]])",
       "err: invalid length 7, expected struct FrontTaskDraft with 8 elements"},
      {R"(["TASK","ok",[["PLAN","o",[],[],[],[],false,"q",1]]])", "err: "},
      // nesting
      // An unknown key's value is skipped without a depth limit, as serde_json does; a
      // known one is refused at the first level of the wrong type.
      {R"({"route":"TASK","reply":"ok","x":)" + std::string(200, '[') + std::string(200, ']') + "}", "ok: "},
      {R"({"route":"TASK","reply":"ok","x":)" + std::string(200, '[') + "}", "err: "},
      {R"({"route":"TASK","reply":"ok","task_drafts":[)" + std::string(200, '[') + std::string(200, ']') + "]}", "err: "},
      {"", "err: EOF while parsing a value"},
      {"7", "err: invalid type: integer `7`, expected struct FrontModelOutput"},
  }, read_output);
}

// Takes the same bad mode through the command layer, which puts the argument and command names in
// front of the record's own message. That message must therefore read well as the tail of a longer
// sentence and carry no prefix itself.
TEST(FrontRecords, BadModeIsTheCommandsInvalidArgument) {
  const auto* info = ipc::find_command("front_turn");
  ASSERT_NE(info, nullptr);
  auto args = json::parse(R"({"request":{"front_model":"f","coding_model":"c","num_ctx":8192,"mode":"Agent","messages":[]}})");
  ASSERT_TRUE(args.ok());
  // The name passed here is the key looked up inside the arguments object, and it is also the name
  // quoted in the error.
  auto r = ipc::read_command_arg<FrontTurnRequest>(*info, "request", ipc::Payload(*args));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(),
            "invalid args `request` for command `front_turn`: unknown variant `Agent`, expected one of `agent`, "
            "`plan`, `debug`, `multitask`, `ask`");
}

// Checks the defaults on the record itself, since the JSON output cannot tell some of them apart.
TEST(FrontRecords, DefaultsOfAnAbsentOptionalKey) {
  auto r = FrontTurnRequest::from_command_arg(*json::parse("{" + kRequired + "}"));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->mode, InteractionMode::agent);
  // An absent workspace is an empty optional, while an absent app_context is a JSON null value.
  // Both are written as null, so code that tests for absence has to treat the two members
  // differently.
  EXPECT_FALSE(r->workspace);
  EXPECT_TRUE(r->app_context.is_null());
  EXPECT_EQ(r->resource_policy, "auto");
  EXPECT_EQ(r->front_effort, "auto");
  EXPECT_EQ(r->work_effort, "balanced");
  EXPECT_EQ(r->native_reasoning, "provider");
  EXPECT_FALSE(r->rapide);
  // An assertion rather than an expectation, because the next line indexes the first message.
  ASSERT_EQ(r->messages.size(), 1u);
  EXPECT_EQ(r->messages[0].content, "Bonjour");
}

// Compares the whole text, so adding, renaming or moving a key breaks it. Members left unset here
// show their defaults: routing_explicit and read_required are false, contracts is empty, and the
// event's task_id is null.
TEST(FrontRecords, ReplyWritesItsTenKeysInOrder) {
  FrontTurnReply reply;
  reply.reply = "Bonjour";
  reply.route = "DIRECT_REPLY";
  reply.ui_status = "ready";
  reply.execution_locked = true;
  // The counts are assigned in a different order from the one they are written in: used_tokens
  // comes first in the JSON.
  reply.context_usage.prompt_tokens = 3000;
  reply.context_usage.completion_tokens = 1000;
  reply.context_usage.used_tokens = 4000;
  reply.context_usage.context_limit = 8192;
  // 4000 * 100 / 8192 is exactly 48.828125. As 8192 is a power of two, the double holds the result
  // without rounding and the expected text can be exact.
  reply.context_usage.percent = context_usage_percent(4000, 8192);
  // The parts add up to the total, 3000 + 1000 = 4000, and are written in the order given.
  reply.context_usage.parts = {{"system", "System prompt", 3000}, {"conversation", "Conversation", 1000}};
  OrchestrationEvent e;
  e.sequence = 1;
  // Larger than 32 bits can hold, so a narrowing anywhere on the way to the text would show.
  e.timestamp_ms = 1700000000000;
  e.source = "FRONT";
  e.stage = "ANALYSE";
  e.event_type = "FRONT_ROUTED";
  e.status = "COMPLETED";
  e.message = "Route choisie: DIRECT_REPLY";
  reply.events.push_back(e);
  EXPECT_EQ(reply.to_json(),
            R"({"reply":"Bonjour","route":"DIRECT_REPLY","routing_explicit":false,"ui_status":"ready","contracts":[],)"
            R"("events":[{"sequence":1,"task_id":null,"timestamp_ms":1700000000000,"source":"FRONT","stage":"ANALYSE",)"
            R"("event_type":"FRONT_ROUTED","status":"COMPLETED","message":"Route choisie: DIRECT_REPLY"}],)"
            R"("execution_locked":true,"execution_note":null,"context_usage":{"used_tokens":4000,"prompt_tokens":3000,)"
            R"("completion_tokens":1000,"context_limit":8192,"percent":48.828125,"measured":false,)"
            R"("breakdown_estimated":true,"parts":[{"key":"system","label":"System prompt","tokens":3000},)"
            R"({"key":"conversation","label":"Conversation","tokens":1000}]},"read_required":false})");
  reply.execution_note = "Exécution verrouillée.";
  EXPECT_NE(reply.to_json().find(R"("execution_note":"Exécution verrouillée.")"), std::string::npos);
}

// The usage object is written both alone and inside a reply, and the two texts must stay
// identical.
TEST(FrontRecords, ContextUsageFieldWriterMatchesTheReplysMember) {
  FrontContextUsage u;  // limit 0: percent is the number 0.0, never null
  std::string out;
  json::Writer w(out, false);
  w.begin_object();
  // Writes the key as well as the object, so it needs an object already open in the writer.
  write_context_usage_field(w, "context_usage", u);
  w.end_object();
  EXPECT_EQ(out,
            R"({"context_usage":{"used_tokens":0,"prompt_tokens":0,"completion_tokens":0,"context_limit":0,)"
            R"("percent":0.0,"measured":false,"breakdown_estimated":true,"parts":[]}})");
  // A zero limit must not be divided by: the result is 0.0 even with 10 tokens used, which avoids
  // an infinity that JSON has no number for.
  EXPECT_EQ(context_usage_percent(10, 0), 0.0);
  FrontTurnReply reply;
  // Dropping the first and last character removes the outer braces and leaves
  // `"context_usage":{...}`, which has to appear unchanged in a default reply.
  EXPECT_NE(reply.to_json().find(out.substr(1, out.size() - 2)), std::string::npos);
}

TEST(FrontRecords, BrowserAuthorizeReplyKeys) {
  // Filled by position, so the order of the struct's members matters here: ok, reason,
  // conversation_id, the same as the order of the keys.
  BrowserAuthorizeReply r{true, "Autorisé", "conv-1"};
  EXPECT_EQ(r.to_json(), R"({"ok":true,"reason":"Autorisé","conversation_id":"conv-1"})");
}

}  // namespace
}  // namespace mvd
