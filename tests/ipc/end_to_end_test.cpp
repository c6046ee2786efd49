// The line protocol through real processes: the mvd-ipc tool itself, and the
// same driver with test bodies bound.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/line_process.hpp"
#include "support/temp_dir.hpp"

namespace mvd::ipc {
namespace {

// Sends one-line JSON requests to two child processes and compares each answer byte for byte with
// the expected JSON. The fixture puts the path of a temporary data folder in the environment
// before the test body starts a process, so that the child can inherit it. One test expects
// nothing but refusals from the tool; the other runs a table of successes and failures through the
// driver.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { setenv("MVD_DATA_DIR", data.path().c_str(), 1); }
  void TearDown() override { unsetenv("MVD_DATA_DIR"); }
  test::TempDir data;
};

// A missing answer becomes text that no expected JSON equals, so a silent process shows up as an
// ordinary mismatch instead of a read of an empty optional.
std::string ask(test::LineProcess& p, const std::string& line) {
  std::optional<std::string> answer = p.ask(line);
  return answer ? *answer : "<no answer>";
}

TEST_F(EndToEnd, ToolAnswersUnknownAndMalformedRequests) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  // The id comes back with the type it was sent with, a number here and a string in the next
  // request.
  EXPECT_EQ(ask(tool, R"({"id":1,"cmd":"Ollama_models","args":{}})"),
            R"({"id":1,"ok":false,"error":"Command Ollama_models not found"})");
  EXPECT_EQ(ask(tool, R"({"id":"x-2","cmd":"ollama_modelz"})"),
            R"({"id":"x-2","ok":false,"error":"Command ollama_modelz not found"})");
  EXPECT_EQ(ask(tool, R"({"id":3,"cmd":7})"), R"({"id":3,"ok":false,"error":"request needs a string \"cmd\""})");
  // The request stops after its 14 characters, hence column 14. Nothing was parsed, so the answer
  // carries a null id rather than 4.
  EXPECT_EQ(ask(tool, R"({"id":4,"cmd":)"),
            R"({"id":null,"ok":false,"error":"request is not JSON: EOF while parsing a value at line 1 column 14"})");
  // Still serving after bad lines.
  EXPECT_EQ(ask(tool, R"({"id":5,"cmd":"ssh_tes","args":{"id":"p"}})"),
            R"({"id":5,"ok":false,"error":"Command ssh_tes not found"})");
}

TEST_F(EndToEnd, DriverRoundTrips) {
  test::LineProcess driver({MVD_IPC_TEST_DRIVER});
  ASSERT_TRUE(driver.running());
  struct Case {
    std::string request;
    std::string answer;
  };
  // The rows share one driver process, so ids 8 to 11 also show that it survives the failure in id
  // 7. In id 4 the step is refused by the command; in id 5 the same step comes with -5, and the
  // argument error is reported instead. Id 8 passes the task as a positional array and gets it
  // back as an object with named fields.
  const Case cases[] = {
      {R"({"id":1,"cmd":"privacy_set","args":{"enabled":true}})", R"({"id":1,"ok":true,"value":{"local_only":true}})"},
      {R"({"id":2,"cmd":"privacy_set","args":{"enabled":"true"}})",
       R"({"id":2,"ok":false,"error":"invalid args `enabled` for command `privacy_set`: invalid type: string \"true\", expected a boolean"})"},
      {R"({"id":3,"cmd":"close_trace_append","args":{"step":"close-requested","elapsedMs":0}})",
       R"({"id":3,"ok":true,"value":null})"},
      {R"({"id":4,"cmd":"close_trace_append","args":{"step":"other","elapsedMs":5}})",
       R"({"id":4,"ok":false,"error":"unknown close trace step"})"},
      {R"({"id":5,"cmd":"close_trace_append","args":{"step":"other","elapsedMs":-5}})",
       R"({"id":5,"ok":false,"error":"invalid args `elapsedMs` for command `close_trace_append`: invalid value: integer `-5`, expected u64"})"},
      {R"({"id":6,"cmd":"ollama_models"})", R"({"id":6,"ok":true,"value":{"models":[{"name":"tiny"}]}})"},
      {R"({"id":7,"cmd":"agent_preset_switch","args":{"id":"p"}})",
       R"({"id":7,"ok":false,"error":"command agent_preset_switch failed unexpectedly: boom"})"},
      {R"({"id":8,"cmd":"saved_task_save","args":{"task":["t","personal","","","Titre","",[],[],[],[],[]]}})",
       R"({"id":8,"ok":true,"value":[{"id":"t","scope":"personal","workspace":"","conversationId":"","title":"Titre","objective":"","constraints":[],"decisions":[],"completed":[],"remaining":[],"blockers":[]}]})"},
      {R"({"id":9,"cmd":"model_live_cards","args":null})", R"({"id":9,"ok":true,"value":"cards"})"},
      {R"({"id":10,"cmd":"privacy_status","args":{}})",
       R"({"id":10,"ok":false,"error":"Command privacy_status not found"})"},
      {R"({"id":11,"cmd":"privacy_set","args":{"enabled":false}})",
       R"({"id":11,"ok":true,"value":{"local_only":false}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(driver, c.request), c.answer) << c.request;
}

}  // namespace
}  // namespace mvd::ipc
