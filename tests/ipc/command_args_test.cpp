/*
 * Checks how a command's arguments are read from its payload and how its outcome is turned into an
 * answer. Small helpers look up a command, parse a payload and return the error text of a failed
 * read, so that most cases are one row of a table. The texts are compared in full, including the
 * command name and key they carry. The later tests follow the opposite direction: an outcome goes
 * through answer_command to a CommandResponder, which has to deliver exactly one answer, even if
 * it is dropped unused.
 */
#include "ipc/command_args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "records/json/parse.hpp"

namespace mvd::ipc {
namespace {

// The name has to be in the command table, because the result is a reference to that table's own
// entry.
const CommandInfo& cmd(std::string_view name) {
  const CommandInfo* c = find_command(name);
  EXPECT_NE(c, nullptr) << name;
  return *c;
}

// Text must be valid JSON but need not be an object; a list is used below to show that it holds no
// keys. Raw bytes don't come through here and are built directly.
Payload args(std::string_view text) {
  Result<json::Value> v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return Payload(std::move(v).value());
}

// T is the type the command would ask for, and it decides the "expected ..." part of the message.
// A read that succeeds by mistake gives "<read>", which matches no wanted text and so shows up in
// the comparison.
template <class T>
std::string error_of(std::string_view command, std::string_view key, std::string_view payload) {
  Result<T> r = read_command_arg<T>(cmd(command), key, args(payload));
  EXPECT_FALSE(r.ok()) << payload;
  return r.ok() ? std::string("<read>") : r.message();
}

TEST(CommandArgs, ErrorTexts) {
  struct Case {
    std::string got;
    std::string want;
  };
  // "Invalid type" means the wrong kind of JSON value, "invalid value" an integer outside the
  // range: 1.5 is the wrong type for a u64, while -1 is an integer it can't hold, and 65536 is one
  // more than a u16 can. In a list the message describes the element at fault, so ["0",1] reports
  // the integer 1. An optional argument may be absent, but a value of the wrong type is still an
  // error.
  const Case cases[] = {
      {error_of<bool>("privacy_set", "enabled", "{}"),
       "invalid args `enabled` for command `privacy_set`: command privacy_set missing required key enabled"},
      {error_of<bool>("privacy_set", "enabled", R"({"enabled":null})"),
       "invalid args `enabled` for command `privacy_set`: invalid type: null, expected a boolean"},
      {error_of<bool>("privacy_set", "enabled", R"({"enabled":"true"})"),
       "invalid args `enabled` for command `privacy_set`: invalid type: string \"true\", expected a boolean"},
      {error_of<std::string>("open_http_link", "url", R"({"url":5})"),
       "invalid args `url` for command `open_http_link`: invalid type: integer `5`, expected a string"},
      {error_of<std::uint64_t>("close_trace_append", "elapsedMs", R"({"step":"x","elapsedMs":-1})"),
       "invalid args `elapsedMs` for command `close_trace_append`: invalid value: integer `-1`, expected u64"},
      {error_of<std::uint64_t>("close_trace_append", "elapsedMs", R"({"elapsedMs":1.5})"),
       "invalid args `elapsedMs` for command `close_trace_append`: invalid type: floating point `1.5`, expected u64"},
      {error_of<std::uint16_t>("workspace_terminal_resize", "rows", R"({"rows":65536})"),
       "invalid args `rows` for command `workspace_terminal_resize`: invalid value: integer `65536`, expected u16"},
      {error_of<std::int64_t>("browser_act", "deltaY", R"({"deltaY":120.5})"),
       "invalid args `deltaY` for command `browser_act`: invalid type: floating point `120.5`, expected i64"},
      {error_of<std::vector<std::string>>("auto_config_apply", "expectedGpuIds", R"({"expectedGpuIds":["0",1]})"),
       "invalid args `expectedGpuIds` for command `auto_config_apply`: invalid type: integer `1`, expected a string"},
      {error_of<std::vector<std::uint32_t>>("mvd_hardware_core_snapshot", "diskIndices", R"({"diskIndices":null})"),
       "invalid args `diskIndices` for command `mvd_hardware_core_snapshot`: invalid type: null, expected a sequence"},
      {error_of<std::optional<bool>>("authorize_task", "structural", R"({"structural":"yes"})"),
       "invalid args `structural` for command `authorize_task`: invalid type: string \"yes\", expected a boolean"},
      // camelCase keys only: the snake_case spelling is not read.
      {error_of<std::string>("local_runtime_save", "modelFile", R"({"executable":"x","model_file":"m"})"),
       "invalid args `modelFile` for command `local_runtime_save`: command local_runtime_save missing required key "
       "modelFile"},
      // Eight workspace commands name themselves between double quotes.
      {error_of<std::string>("read_file", "relative", R"({"path":"/w"})"),
       "invalid args `relative` for command `\"read_file\"`: command \"read_file\" missing required key relative"},
      // A payload that is not an object has no keys.
      {error_of<std::string>("ollama_unload", "model", R"(["model"])"),
       "invalid args `model` for command `ollama_unload`: command ollama_unload missing required key model"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// An optional argument normally reads as empty when its key is absent. With a bytes payload there
// are no keys to look for, so it has to fail with the same text as a required one, not pass as
// "not given".
TEST(CommandArgs, BytesPayloadFailsEveryArgument) {
  Payload bytes = RawBytes{{1, 2, 3}};
  const std::string want =
      "invalid args `id` for command `saved_memory_save`: command saved_memory_save expected a value for key id "
      "but the IPC call used a bytes payload";
  Result<std::optional<std::string>> optional = read_command_arg<std::optional<std::string>>(cmd("saved_memory_save"), "id", bytes);
  ASSERT_FALSE(optional.ok());
  EXPECT_EQ(optional.message(), want);
  Result<std::string> required = read_command_arg<std::string>(cmd("saved_memory_save"), "id", bytes);
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.message(), want);
}

TEST(CommandArgs, ValuesThatRead) {
  const CommandInfo& c = cmd("saved_memory_save");
  // No key, a null and an unrelated key all read as an empty optional and not as an error.
  for (const char* payload : {"{}", R"({"id":null})", R"({"other":1})"}) {
    Result<std::optional<std::string>> r = read_command_arg<std::optional<std::string>>(c, "id", args(payload));
    ASSERT_TRUE(r.ok()) << payload;
    EXPECT_FALSE(r.value().has_value()) << payload;
  }
  Result<std::optional<std::string>> some = read_command_arg<std::optional<std::string>>(c, "id", args(R"({"id":"m-1"})"));
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some.value(), "m-1");

  // The largest value a u16 holds; the error table has 65536, the first one refused.
  Result<std::uint16_t> rows = read_command_arg<std::uint16_t>(cmd("workspace_terminal_resize"), "rows", args(R"({"rows":65535})"));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value(), 65535);
  Result<double> x = read_command_arg<double>(cmd("browser_place"), "x", args(R"({"x":10.5})"));
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x.value(), 10.5);
  // Zero is a value like any other and must not be taken for a missing one.
  Result<std::uint64_t> zero = read_command_arg<std::uint64_t>(cmd("close_trace_append"), "elapsedMs", args(R"({"elapsedMs":0})"));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value(), 0u);
  // An empty list is a valid sequence, unlike the null that the error table shows being refused
  // for the same key.
  Result<std::vector<std::uint32_t>> empty =
      read_command_arg<std::vector<std::uint32_t>>(cmd("mvd_hardware_core_snapshot"), "diskIndices", args(R"({"diskIndices":[]})"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

// A minimal record for the answers below; json_fields ties the JSON key to the member, which is
// what lets the codec write it as an object.
struct Lock {
  bool local_only = false;
  static constexpr auto json_fields() { return codec::record<Lock>("Lock", codec::field("local_only", &Lock::local_only)); }
};

TEST(CommandArgs, AnswerForms) {
  struct Seen {
    int calls = 0;
    CommandAnswer last;
  };
  // Sends one outcome through a fresh responder and returns what arrived. The result is read right
  // after the call without waiting, so answer_command has to answer before it returns. The count
  // also catches a second answer.
  auto run = [](auto&& outcome) {
    auto seen = std::make_shared<Seen>();
    CommandResponder r([seen](CommandAnswer a) {
      ++seen->calls;
      seen->last = std::move(a);
    });
    answer_command(r, std::forward<decltype(outcome)>(outcome));
    EXPECT_EQ(seen->calls, 1);
    return seen->last;
  };
  CommandAnswer a = run(Result<Lock>(Lock{true}));
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, R"({"local_only":true})");
  // The message travels as a JSON string, so its quotes and line break must come out escaped.
  a = run(Result<Lock>(Error("Mode local \"strict\"\n")));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("Mode local \"strict\"\n")");
  // Success without a value is still an answer, written as null.
  a = run(Result<void>());
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  a = run(Result<void>(Error("unknown close trace step")));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"("unknown close trace step")");
  a = run(std::vector<std::string>{"a", "é"});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "[\"a\",\"é\"]");
  a = run(true);
  EXPECT_EQ(a.json, "true");
  a = run(std::uint64_t{0});
  EXPECT_EQ(a.json, "0");
  // Text that is already JSON must not be quoted again or reordered: "b" stays ahead of "a".
  a = run(JsonText{R"({"models":[{"b":1,"a":2}]})"});
  EXPECT_EQ(a.json, R"({"models":[{"b":1,"a":2}]})");  // passed on unchanged
}

TEST(CommandResponder, AnswersOnceAndNeverLeavesACallPending) {
  auto calls = std::make_shared<std::vector<CommandAnswer>>();
  {
    CommandResponder r([calls](CommandAnswer a) { calls->push_back(std::move(a)); });
    // Copies share one answered state. The answer given through the copy settles the call for r as
    // well, so r's later failure is refused and never reaches the callback.
    CommandResponder copy = r;
    EXPECT_TRUE(copy.succeed_json("1"));
    EXPECT_FALSE(r.fail("late"));
    EXPECT_TRUE(r.answered());
  }
  // Both responders have been destroyed by now, and that must not have added a second answer.
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].json, "1");

  calls->clear();
  { CommandResponder dropped([calls](CommandAnswer a) { calls->push_back(std::move(a)); }); }
  // Destroying a responder that was never used has to send a failure, or the caller would wait for
  // ever.
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_FALSE((*calls)[0].ok);
  EXPECT_EQ((*calls)[0].json, "\"command ended without an answer\"");
}

}  // namespace
}  // namespace mvd::ipc
