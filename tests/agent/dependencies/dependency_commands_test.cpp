// The two approval commands through the real mvd-ipc tool on a fresh data
// folder: refusing, argument errors, and the workspace policy's answers
// before anything is taken from the parked requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The fixture lays out folders and environment variables, and each test then starts the tool as a
// child process and exchanges one JSON line per command. The environment has to be complete before
// the process starts, because a running child does not see later changes. Answers are compared as
// a pair of the ok flag and the JSON text of the value or error, which makes success and refusal
// checkable in the same way.
class DependencyCommands : public ::testing::Test {
 protected:
  DependencyCommands() {
    project = fs::canonical(tree.path()) / "projet";
    fs::create_directories(project / "sous-dossier");
    fs::create_directories(fs::canonical(tree.path()) / "Guardrail-x");
    test::write_file(fs::canonical(tree.path()) / "fichier.txt", "x");
    // The protected folder is listed as a root on purpose: its refusal can then come only from the
    // word in its name, not from its absence in the list.
    test::write_file(data.path() / "apply-sandbox.txt",
                     project.string() + "\n" + (fs::canonical(tree.path()) / "Guardrail-x").string() + "\n");
    env.set("MVD_DATA_DIR", data.path().string())
        .set("LOCALAPPDATA", data.path().string())
        .set("MVD_TASK_HISTORY_DIR", (data.path() / "hist").string())
        .unset("MVD_APPLY_SANDBOX");
  }
  // The answer line of one command: ok and the value's JSON text.
  std::pair<bool, std::string> call(test::LineProcess& tool, const std::string& cmd, const std::string& args) {
    // The args text is spliced in unescaped, so callers must pass complete JSON; paths go through
    // quoted first.
    const auto line = tool.ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", 20000);
    EXPECT_TRUE(line.has_value());
    if (!line) return {false, ""};
    auto answer = json::parse(*line);
    EXPECT_TRUE(answer.ok()) << *line;
    if (!answer.ok()) return {false, *line};
    const json::Value* ok = answer->get("ok");
    // A missing ok field counts as a failure. If the chosen field is absent too, the whole line is
    // returned, so the mismatch shows what the tool really said.
    const json::Value* value = answer->get(ok && ok->as_bool() ? "value" : "error");
    return {ok && ok->as_bool(), value ? json::to_compact(*value) : *line};
  }
  static std::string quoted(const std::string& s) { return json::to_compact(json::Value(s)); }
  std::string approve_args(const std::string& workspace) {
    return R"({"requestId":"req-1","taskId":"task-1","workspace":)" + quoted(workspace) + "}";
  }

  // Members are destroyed in reverse order, so env goes before the folders its variables point to.
  test::TempDir data, tree;
  test::ScopedEnv env;
  fs::path project;
};

TEST_F(DependencyCommands, RefuseAndArgumentErrors) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  EXPECT_EQ(call(tool, "dependency_refuse", R"({"taskId":"task-1"})"), std::make_pair(true, std::string("true")));
  EXPECT_EQ(call(tool, "dependency_refuse", "{}"),
            std::make_pair(false, quoted("invalid args `taskId` for command `dependency_refuse`: command "
                                         "dependency_refuse missing required key taskId")));
  // The workspace "/" is not a listed root, yet the missing key is what gets reported: arguments
  // are checked before the policy.
  EXPECT_EQ(call(tool, "dependency_approve", R"({"requestId":"r","workspace":"/"})"),
            std::make_pair(false, quoted("invalid args `taskId` for command `dependency_approve`: command "
                                         "dependency_approve missing required key taskId")));
  // A listed root passes the policy, so this call gets as far as the parked requests and finds
  // none in the fresh folder.
  EXPECT_EQ(call(tool, "dependency_approve", approve_args(project.string())),
            std::make_pair(false, quoted("aucune dépendance en attente")));
}

TEST_F(DependencyCommands, PolicyAnswersComeFirst) {
  const fs::path root = fs::canonical(tree.path());
  struct Case {
    const char* what;
    std::string workspace;
    std::string answer;
  } cases[] = {
      {"subfolder", (project / "sous-dossier").string(), "DEPENDENCY_SANDBOX_ONLY"},
      {"protected word", (root / "Guardrail-x").string(), "DEPENDENCY_SANDBOX_ONLY"},
      {"blank", "  ", "workspace is required"},
      {"file", (root / "fichier.txt").string(), "workspace is not a directory"},
      {"missing", (root / "absent").string(), "Workspace inaccessible: No such file or directory"},
  };
  {
    // One process answers all five rows, and the inner block ends it before the environment
    // changes.
    test::LineProcess tool({MVD_IPC_TOOL});
    ASSERT_TRUE(tool.running());
    for (const Case& c : cases)
      EXPECT_EQ(call(tool, "dependency_approve", approve_args(c.workspace)), std::make_pair(false, quoted(c.answer)))
          << c.what;
  }
  // An empty MVD_APPLY_SANDBOX beats the file.
  env.set("MVD_APPLY_SANDBOX", "");
  // A second process is needed to pick up the changed variable. The project is still listed in the
  // file, so the refusal shows that the empty variable leaves no roots at all.
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  EXPECT_EQ(call(tool, "dependency_approve", approve_args(project.string())),
            std::make_pair(false, quoted("DEPENDENCY_SANDBOX_ONLY")));
}

}  // namespace
}  // namespace mvd
