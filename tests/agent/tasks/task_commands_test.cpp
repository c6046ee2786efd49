// The task registry, activity and authorization commands through the real
// mvd-ipc tool: raw answer lines, exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

class TaskCommandsEndToEnd : public ::testing::Test {
 protected:
  TaskCommandsEndToEnd() { env.set("MVD_DATA_DIR", data.path().string()).unset("MVD_APPLY_SANDBOX"); }
  test::TempDir data;
  test::ScopedEnv env;
};

struct Exchange {
  std::string request;
  std::string answer;
};

void run(test::LineProcess& tool, const std::vector<Exchange>& script) {
  for (const auto& e : script) EXPECT_EQ(tool.ask(e.request).value_or("<no answer>"), e.answer) << e.request;
}

TEST_F(TaskCommandsEndToEnd, PrepareCancelResumePauseFinish) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  run(tool, {
      {R"({"id":1,"cmd":"runtime_task_prepare","args":{"requestId":"   ","taskId":"t"}})",
       R"({"id":1,"ok":true,"value":{"request_id":"","task_id":null,"signaled":false,"outcome":"missing-id"}})"},
      {R"({"id":2,"cmd":"runtime_task_pause_state","args":{"requestId":""}})", R"({"id":2,"ok":true,"value":"none"})"},
      {R"({"id":3,"cmd":"runtime_task_prepare","args":{"requestId":" r1 ","taskId":"t1"}})",
       R"({"id":3,"ok":true,"value":{"request_id":"r1","task_id":"t1","signaled":true,"outcome":"running"}})"},
      {R"({"id":4,"cmd":"runtime_task_cancel","args":{"requestId":"r1"}})",
       R"({"id":4,"ok":true,"value":{"request_id":"r1","task_id":"t1","signaled":true,"outcome":"signaled"}})"},
      // A new prepare keeps the (cancelled) control and takes the new task id.
      {R"({"id":5,"cmd":"runtime_task_prepare","args":{"requestId":"r1","taskId":"t2"}})",
       R"({"id":5,"ok":true,"value":{"request_id":"r1","task_id":"t2","signaled":true,"outcome":"running"}})"},
      {R"({"id":6,"cmd":"runtime_task_pause_state","args":{"requestId":"r1"}})",
       R"({"id":6,"ok":true,"value":"cancelled"})"},
      {R"({"id":7,"cmd":"runtime_task_cancel","args":{"requestId":"r1"}})",
       R"({"id":7,"ok":true,"value":{"request_id":"r1","task_id":"t2","signaled":true,"outcome":"signaled"}})"},
      {R"({"id":8,"cmd":"runtime_task_resume","args":{"requestId":"r1"}})",
       R"({"id":8,"ok":true,"value":{"request_id":"r1","task_id":"t2","signaled":false,"outcome":"cancelled"}})"},
      {R"({"id":9,"cmd":"runtime_task_pause","args":{"requestId":"r1"}})",
       R"({"id":9,"ok":true,"value":{"request_id":"r1","task_id":"t2","signaled":true,"outcome":"pause-requested"}})"},
      {R"({"id":10,"cmd":"runtime_task_pause_state","args":{"requestId":"r1"}})",
       R"({"id":10,"ok":true,"value":"cancelled"})"},
      {R"({"id":11,"cmd":"runtime_task_finish","args":{"requestId":"r1"}})",
       R"({"id":11,"ok":true,"value":{"request_id":"r1","task_id":null,"signaled":true,"outcome":"finished"}})"},
      {R"({"id":12,"cmd":"runtime_task_cancel","args":{"requestId":"r1"}})",
       R"({"id":12,"ok":true,"value":{"request_id":"r1","task_id":null,"signaled":false,"outcome":"no-active-task"}})"},
      {R"({"id":13,"cmd":"runtime_task_finish","args":{"requestId":"never"}})",
       R"({"id":13,"ok":true,"value":{"request_id":"never","task_id":null,"signaled":true,"outcome":"finished"}})"},
      {R"({"id":14,"cmd":"runtime_task_pause","args":{"requestId":"never"}})",
       R"({"id":14,"ok":true,"value":{"request_id":"never","task_id":null,"signaled":false,"outcome":"no-active-task"}})"},
      {R"({"id":15,"cmd":"runtime_task_prepare","args":{"requestId":"r1"}})",
       R"({"id":15,"ok":false,"error":"invalid args `taskId` for command `runtime_task_prepare`: command runtime_task_prepare missing required key taskId"})"},
      // Only the signaled pause was recorded; the refused resume was not.
      {R"({"id":16,"cmd":"task_activity","args":{"requestId":" r1"}})",
       R"({"id":16,"ok":true,"value":[{"request_id":"r1","task_id":"t2","sequence":1,"kind":"pause.requested",)"
       R"("label_key":"activity.pause_requested","detail":"","elapsed_ms":0}]})"},
  });
}

TEST_F(TaskCommandsEndToEnd, PauseAndResumeAreRecordedInKeyOrder) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  run(tool, {
      {R"({"id":1,"cmd":"runtime_task_prepare","args":{"requestId":"r2","taskId":"t"}})",
       R"({"id":1,"ok":true,"value":{"request_id":"r2","task_id":"t","signaled":true,"outcome":"running"}})"},
      {R"({"id":2,"cmd":"runtime_task_pause","args":{"requestId":"r2"}})",
       R"({"id":2,"ok":true,"value":{"request_id":"r2","task_id":"t","signaled":true,"outcome":"pause-requested"}})"},
      {R"({"id":3,"cmd":"runtime_task_pause_state","args":{"requestId":"r2"}})",
       R"({"id":3,"ok":true,"value":"pause_requested"})"},
      {R"({"id":4,"cmd":"runtime_task_resume","args":{"requestId":"r2"}})",
       R"({"id":4,"ok":true,"value":{"request_id":"r2","task_id":"t","signaled":true,"outcome":"resumed"}})"},
      {R"({"id":5,"cmd":"runtime_task_pause_state","args":{"requestId":"r2"}})", R"({"id":5,"ok":true,"value":"running"})"},
  });
  // Elapsed times are the clock's; everything else is fixed.
  const std::string events = tool.ask(R"({"id":6,"cmd":"task_activity","args":{"requestId":"r2"}})").value_or("");
  const std::string first = R"({"id":6,"ok":true,"value":[{"request_id":"r2","task_id":"t","sequence":1,)"
                            R"("kind":"pause.requested","label_key":"activity.pause_requested","detail":"","elapsed_ms":)";
  ASSERT_EQ(events.rfind(first, 0), 0u) << events;
  const std::string second = R"(},{"request_id":"r2","task_id":"t","sequence":2,"kind":"pause.resumed",)"
                             R"("label_key":"activity.resumed","detail":"","elapsed_ms":)";
  EXPECT_NE(events.find(second, first.size()), std::string::npos) << events;
  EXPECT_TRUE(events.ends_with("}]}")) << events;
  EXPECT_EQ(tool.ask(R"({"id":7,"cmd":"task_activity","args":{"requestId":"nobody"}})").value_or(""),
            R"({"id":7,"ok":true,"value":[]})");
}

TEST_F(TaskCommandsEndToEnd, AuthorizeTask) {
  std::filesystem::create_directories(data.path() / "ws");
  data.write("a-file", "x");
  const std::string ws = std::filesystem::canonical(data.path() / "ws").string();
  const std::string file = (data.path() / "a-file").string();
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  run(tool, {
      {R"({"id":1,"cmd":"authorize_task","args":{"requestId":" r ","taskId":" t ","workspace":" )" + ws +
           R"(/./ ","structural":true}})",
       R"({"id":1,"ok":true,"value":{"request_id":"r","task_id":"t","workspace":")" + ws +
           R"(","structural":true}})"},
      {R"({"id":2,"cmd":"authorize_task","args":{"requestId":"r","taskId":"t","workspace":")" + ws +
           R"(","structural":false}})",
       R"({"id":2,"ok":true,"value":{"request_id":"r","task_id":"t","workspace":")" + ws +
           R"(","structural":true}})"},
      {R"({"id":3,"cmd":"authorize_task","args":{"requestId":"r","taskId":"t","workspace":"  ","structural":false}})",
       R"({"id":3,"ok":false,"error":"workspace is required"})"},
      {R"({"id":4,"cmd":"authorize_task","args":{"requestId":"r","taskId":"t","workspace":")" + file +
           R"(","structural":false}})",
       R"({"id":4,"ok":false,"error":"workspace is not a directory"})"},
      {R"({"id":5,"cmd":"authorize_task","args":{"requestId":"r","taskId":"t","workspace":")" + ws +
           R"(/missing","structural":false}})",
       R"({"id":5,"ok":false,"error":"Workspace inaccessible: No such file or directory"})"},
      {R"({"id":6,"cmd":"authorize_task","args":{"requestId":"r","taskId":"t","workspace":")" + ws + R"("}})",
       R"({"id":6,"ok":false,"error":"invalid args `structural` for command `authorize_task`: command authorize_task missing required key structural"})"},
  });
}

TEST_F(TaskCommandsEndToEnd, AuthorizeTaskOutsideTheSandboxFile) {
  std::filesystem::create_directories(data.path() / "ws");
  std::filesystem::create_directories(data.path() / "other");
  const std::string other = std::filesystem::canonical(data.path() / "other").string();
  data.write("apply-sandbox.txt", "# the only folder\n  " + other + "  \n");
  const std::string ws = (data.path() / "ws").string();
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  run(tool, {
      {R"({"id":1,"cmd":"authorize_task","args":{"requestId":"r","taskId":"t","workspace":")" + ws +
           R"(","structural":false}})",
       R"({"id":1,"ok":false,"error":"workspace is outside the authorized sandbox"})"},
      {R"({"id":2,"cmd":"authorize_task","args":{"requestId":"r","taskId":"t","workspace":")" +
           other + R"(","structural":false}})",
       R"({"id":2,"ok":true,"value":{"request_id":"r","task_id":"t","workspace":")" + other +
           R"(","structural":false}})"},
  });
}

}  // namespace
}  // namespace mvd
