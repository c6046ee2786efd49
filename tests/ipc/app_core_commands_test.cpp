// The application core's commands through the mvd-ipc tool: one call per
// command, with the files they leave in a scratch data folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "support/line_process.hpp"
#include "support/temp_dir.hpp"

namespace mvd::ipc {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder, passed to the tool through MVD_DATA_DIR. The tool
// therefore has to be started inside the test, after SetUp has prepared the environment.
class AppCoreCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("MVD_DATA_DIR", data.path().c_str(), 1);
    // Values set in the shell that runs the tests would otherwise carry over into them.
    for (const char* v : {"MVD_PRIVACY_FILE", "MVD_ONBOARDING_STATE", "MVD_RUNTIME_SELECTION_FILE", "MVD_MODEL_PLACEMENT"})
      unsetenv(v);
  }
  void TearDown() override { unsetenv("MVD_DATA_DIR"); }
  // A missing answer becomes a text that no JSON answer can equal, so the comparison fails and
  // shows what happened instead of reading an empty optional.
  std::string ask(test::LineProcess& p, const std::string& line) {
    std::optional<std::string> answer = p.ask(line);
    return answer ? *answer : "<no answer>";
  }
  test::TempDir data;
};

TEST_F(AppCoreCommands, AnswerThroughTheTool) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  struct Case {
    std::string request;
    std::string answer;
  };
  // The order matters, as one tool process answers all requests and keeps its state. Request 2
  // switches local-only mode on, which 3 reads back and 4 is refused for; 5 gets the plain link
  // refusal even in that mode. The status in 6 has to come before 8 completes the onboarding. The
  // j delimiter is needed because some requests contain a closing parenthesis followed by a quote,
  // which would end an ordinary raw string.
  const Case cases[] = {
      {R"j({"id":1,"cmd":"privacy_status","args":{"unused":1}})j", R"j({"id":1,"ok":true,"value":{"local_only":false}})j"},
      {R"j({"id":2,"cmd":"privacy_set","args":{"enabled":true}})j", R"j({"id":2,"ok":true,"value":{"local_only":true}})j"},
      {R"j({"id":3,"cmd":"privacy_status"})j", R"j({"id":3,"ok":true,"value":{"local_only":true}})j"},
      {R"j({"id":4,"cmd":"open_http_link","args":{"url":"https://example.com/"}})j",
       R"j({"id":4,"ok":false,"error":"Mode local uniquement : l'ouverture de ce lien est interdite."})j"},
      {R"j({"id":5,"cmd":"open_http_link","args":{"url":"javascript:alert(1)"}})j",
       R"j({"id":5,"ok":false,"error":"Lien refusé."})j"},
      {R"j({"id":6,"cmd":"onboarding_status","args":{"replay":false,"preview":false}})j",
       R"j({"id":6,"ok":true,"value":{"required":true,"completed_version":0,"existing_install":false,"manual_placement":false,"preview":false,"start_notices":[]}})j"},
      {R"j({"id":7,"cmd":"onboarding_status","args":{"replay":false}})j",
       R"j({"id":7,"ok":false,"error":"invalid args `preview` for command `onboarding_status`: command onboarding_status missing required key preview"})j"},
      {R"j({"id":8,"cmd":"onboarding_finish","args":{"profile":"balanced","preview":false}})j",
       R"j({"id":8,"ok":true,"value":{"required":false,"completed_version":1,"existing_install":false,"manual_placement":false,"preview":false,"start_notices":[]}})j"},
      {R"j({"id":9,"cmd":"close_trace_append","args":{"step":"close-received","elapsedMs":0}})j",
       R"j({"id":9,"ok":true,"value":null})j"},
      {R"j({"id":10,"cmd":"close_trace_append","args":{"step":"close-received","elapsedMs":1.5}})j",
       R"j({"id":10,"ok":false,"error":"invalid args `elapsedMs` for command `close_trace_append`: invalid type: floating point `1.5`, expected u64"})j"},
      {R"j({"id":11,"cmd":"ask_trace_append","args":{"step":"route","detail":"DIRECT_REPLY (é)"}})j",
       R"j({"id":11,"ok":true,"value":null})j"},
      {R"j({"id":12,"cmd":"ask_trace_append","args":{"step":"routed","detail":""}})j",
       R"j({"id":12,"ok":false,"error":"unknown ask trace step"})j"},
  };
  for (const auto& c : cases) EXPECT_EQ(ask(tool, c.request), c.answer) << c.request;

  // The tool is still running here, so the files must have been written while it answered, not on
  // exit.
  EXPECT_EQ(test::read_file(data / "privacy.json"), "{\n  \"local_only\": true\n}");
  EXPECT_EQ(test::read_file(data / "onboarding-state.json"),
            "{\n  \"schema\": 1,\n  \"completed\": true,\n  \"profile\": \"balanced\"\n}");
  // A single line: the call with 1.5 was refused before anything was logged.
  EXPECT_EQ(test::read_file(data / "close-trace.log"), "0 close-received\n");
  // The parentheses and the é are dropped from the detail, while the space before them stays. The
  // refused step "routed" leaves no line.
  EXPECT_EQ(test::read_file(data / "ask-trace.log"), "route DIRECT_REPLY \n");
}

TEST_F(AppCoreCommands, UnreadablePrivacyFileIsReportedAndHeldOn) {
  // A directory in place of the file makes reading fail whatever the user's rights, whereas a file
  // without read permission would still open for root.
  fs::create_directory(data / "privacy.json");
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const std::string answer = ask(tool, R"j({"id":1,"cmd":"privacy_status"})j");
  // When the setting can't be read, local-only mode must count as on. rfind with position 0 tests
  // for a prefix, which leaves the wording of the reason open.
  EXPECT_EQ(answer.rfind(R"j({"id":1,"ok":true,"value":{"local_only":true,"unreadable":")j", 0), 0u) << answer;
}

}  // namespace
}  // namespace mvd::ipc
