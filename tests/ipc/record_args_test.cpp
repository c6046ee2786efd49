/*
 * Checks how read_command_arg() turns the JSON payload of a command into a SavedTask or a
 * DockerBody, and the exact message it gives when it cannot. The tests all go through read(),
 * which parses the payload text, looks the command up by name and passes both on with the key of
 * the argument. SavedTask payloads are mostly made by task_with(), which edits one valid text. The
 * error tests are tables of payload and full message, so any change of wording shows up here.
 */
#include <gtest/gtest.h>

#include "ipc/command_args.hpp"
#include "records/docker_body.hpp"
#include "records/json/parse.hpp"
#include "records/saved_task.hpp"

namespace mvd::ipc {
namespace {

// The command must be a known one, since the result of find_command() is dereferenced directly.
// The payload must be valid JSON: these tests are about reading values, not about parsing.
template <class T>
Result<T> read(std::string_view command, std::string_view key, std::string_view payload) {
  Result<json::Value> v = json::parse(payload);
  EXPECT_TRUE(v.ok()) << payload;
  return read_command_arg<T>(*find_command(command), key, Payload(std::move(v).value()));
}

// A valid task with all eleven members; each test changes only the part it is about.
const char* kTask =
    R"({"id":"","scope":"project","workspace":"/w","conversationId":"c1","title":" T ","objective":"o",)"
    R"("constraints":["a"],"decisions":[],"completed":[],"remaining":["r"],"blockers":[]})";

// Replaces the first match only and wraps the result as the "task" argument. An empty edit_to
// deletes: taking out ,"blockers":[] leaves a valid object with ten members. The text to replace
// must occur in kTask, since replace() throws when given npos.
std::string task_with(std::string_view edit_from, std::string_view edit_to) {
  std::string t = kTask;
  auto at = t.find(edit_from);
  EXPECT_NE(at, std::string::npos) << edit_from;
  t.replace(at, edit_from.size(), edit_to);
  return R"({"task":)" + t + "}";
}

TEST(RecordArgs, SavedTaskReads) {
  // The added "note" is no member of a task and must be ignored, not refused.
  Result<SavedTask> t = read<SavedTask>("saved_task_save", "task", task_with(R"("id":"")", R"("id":"","note":7)"));
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->title, " T ");  // taken as it comes
  EXPECT_EQ(t->conversation_id, "c1");
  EXPECT_EQ(t->remaining, std::vector<std::string>{"r"});
  // The array form holds the eleven members in order.
  Result<SavedTask> a = read<SavedTask>(
      "saved_task_save", "task", R"({"task":["i","personal","","c","t","o",[],[],[],[],["b"]]})");
  ASSERT_TRUE(a.ok()) << a.message();
  EXPECT_EQ(a->blockers, std::vector<std::string>{"b"});
}

TEST(RecordArgs, SavedTaskErrors) {
  const std::string p = "invalid args `task` for command `saved_task_save`: ";
  struct Case {
    std::string payload;
    std::string want;
  };
  // An absent member and a null one are different errors: the first is a missing field, the second
  // a wrong type. A misspelt name counts as absent.
  const Case cases[] = {
      {task_with(R"(,"blockers":[])", ""), p + "missing field `blockers`"},
      {task_with("conversationId", "conversation_id"), p + "missing field `conversationId`"},
      {R"({"task":null})", p + "invalid type: null, expected struct SavedTask"},
      {R"({"task":"x"})", p + "invalid type: string \"x\", expected struct SavedTask"},
      {task_with(R"("workspace":"/w")", R"("workspace":null)"), p + "invalid type: null, expected a string"},
      // Members are read in ascending key order: `blockers` before `title`.
      {R"({"task":{"id":"","scope":"p","workspace":"","conversationId":"","title":1,"objective":"",)"
       R"("constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[2]}})",
       p + "invalid type: integer `2`, expected a string"},
      {R"({"task":["i","personal"]})", p + "invalid length 2, expected struct SavedTask with 11 elements"},
      {R"({})", p + "command saved_task_save missing required key task"},
  };
  for (const auto& c : cases) {
    Result<SavedTask> r = read<SavedTask>("saved_task_save", "task", c.payload);
    ASSERT_FALSE(r.ok()) << c.payload;
    EXPECT_EQ(r.message(), c.want) << c.payload;
  }
}

// Only the action is required. The other six members take their defaults in the object form and in
// a short array alike, whereas a SavedTask array must be complete.
TEST(RecordArgs, DockerBodyDefaults) {
  for (const char* payload : {R"({"server":"s","body":{"action":"docker_validate"}})",
                              R"({"body":["docker_validate"]})"}) {
    Result<DockerBody> b = read<DockerBody>("remote_docker_preview", "body", payload);
    ASSERT_TRUE(b.ok()) << b.message();
    EXPECT_EQ(*b, (DockerBody{"docker_validate", "", false, false, "", 0, false})) << payload;
  }
  // The action keeps its capitals, and the extra sudo_password is accepted without a place in the
  // result.
  Result<DockerBody> full = read<DockerBody>(
      "remote_docker_apply", "body",
      R"({"body":{"action":"Docker_Up","compose_path":"compose.yml","pull":true,"build":false,"service":"web",)"
      R"("tail":500,"confirmed":true,"sudo_password":""}})");
  ASSERT_TRUE(full.ok()) << full.message();
  EXPECT_EQ(*full, (DockerBody{"Docker_Up", "compose.yml", true, false, "web", 500, true}));
}

TEST(RecordArgs, DockerBodyErrors) {
  const std::string p = "invalid args `body` for command `remote_docker_preview`: ";
  struct Case {
    const char* body;
    std::string want;
  };
  // A u16 holds 0 to 65535, so 70000 and -1 are integers with an invalid value, while 1.5 is
  // already the wrong type. For arrays, none of the seven elements fails for want of an action,
  // and eight is one too many.
  const Case cases[] = {
      {R"({"pull":true})", p + "missing field `action`"},
      {R"({"action":"docker_logs","tail":70000})", p + "invalid value: integer `70000`, expected u16"},
      {R"({"action":"docker_logs","tail":-1})", p + "invalid value: integer `-1`, expected u16"},
      {R"({"action":"docker_logs","tail":1.5})", p + "invalid type: floating point `1.5`, expected u16"},
      {R"({"action":"docker_pull","pull":"true"})", p + "invalid type: string \"true\", expected a boolean"},
      {R"({"action":"docker_pull","service":null})", p + "invalid type: null, expected a string"},
      {R"([])", p + "invalid length 0, expected struct DockerBody with 7 elements"},
      {R"(["a","",false,false,"",0,false,1])", p + "invalid length 8, expected fewer elements in array"},
      {R"(null)", p + "invalid type: null, expected struct DockerBody"},
  };
  for (const auto& c : cases) {
    // The body is spliced in as raw JSON, so a row can also be an array or null.
    Result<DockerBody> r = read<DockerBody>("remote_docker_preview", "body", std::string(R"({"body":)") + c.body + "}");
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.message(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace mvd::ipc
