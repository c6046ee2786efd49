// The dependency tools inside the tool loop, as the task evaluation runs it:
// the scripted agent model asks for a package, the loopback registry
// answers, the workspace is an apply sandbox root, and an approved change is
// carried out by real npm. Then the follow-up run of the same task and its
// end-of-task usage check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "agent/dependencies/dependency_approval.hpp"
#include "agent/dependencies/dependency_record.hpp"
#include "agent/dependencies/dependency_usage.hpp"
#include "agent/dependency_fixture.hpp"
#include "agent/loop/tool_loop.hpp"
#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_registry.hpp"
#include "app/data_dir.hpp"
#include "models/context/role_context_table.hpp"
#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every test queues the model's turns and publishes a package before it starts the loop, since
// both servers answer only from what was prepared. The loop then runs to its end, and the test
// reads the result from three sides: the returned status and traces, the request bodies the model
// received, and the files in the workspace. Approval is either absent, given after a first run, or
// recorded before it, which decides whether the same call parks or installs.
constexpr std::string_view kModel = "coder-7b";
// The module entry is what lets the package pass the architecture check in a project without a
// bundler. The path also reappears in the import that the follow-up run is told to write.
constexpr std::string_view kLoadableLeftPad = R"({"main":"dist/index.js","module":"dist/index.js"})";

// Holds the scripted model and the fixed task and request ids; the registry, workspace and home
// folder come from the inherited fixture, which is built first and so is ready for the data folder
// override.
class DependencyLoop : public ::testing::Test, protected test::DependencyFixture {
 protected:
  DependencyLoop() : data_override_(home.path() / "data") {
    const fs::path data = home.path() / "data";
    // The workspace is made the only apply sandbox root here, as any other folder would be
    // refused. The unset variables keep settings from the surrounding shell out of the run.
    env.set("LOCALAPPDATA", (home.path() / "localappdata").string())
        .set("MVD_CHECKPOINT_DIR", (data / "checkpoints").string())
        .set("MVD_MANAGED_RUNTIME_DIR", (data / "no-runtime").string())
        .set("MVD_APPLY_SANDBOX", workspace.string())
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_PRIVACY_FILE")
        .unset("MVD_LOCAL_RUNTIME_FILE");
    test::write_file(data / "runtime-selection.json",
                     R"({"runtime_id":"openai-compatible","base_url":")" + model.base_url() +
                         R"(","front_role":{"runtime_id":"openai-compatible","model_id":"front"},)"
                         R"("agent_role":{"runtime_id":"openai-compatible","model_id":")" +
                         std::string(kModel) + R"("}})");
    // The recorded context size is the same 16384 that input() reports as measured, so both
    // describe one model state.
    record_active_context(kModel, 16384);
  }
  ~DependencyLoop() override {
    // The tests share one task id, so a request left parked by one of them could turn up in the
    // next within the same process.
    pending_dependency_registry().discard(task);
    // The front() call is evaluated only when the check fails, so it never runs on an empty list.
    EXPECT_TRUE(model.violations().empty()) << model.violations().front();
  }

  NativeLoopInput input(const std::string& user_input) const {
    NativeLoopInput in;
    in.request_id = request;
    in.task_id = task;
    in.workspace = workspace.string();
    in.model = std::string(kModel);
    in.user_input = user_input;
    in.autonomy = "approve_task";
    in.context_window = 16384;
    in.context_window_measured = true;
    in.work_effort = 1;
    in.mode = 3;
    return in;
  }

  NativeTaskEnd run(NativeLoopInput in) {
    // The guard has to live until the loop has finished, because the control handed to the loop
    // comes from this registration.
    TaskRegistrationGuard registered = register_evaluation_task(in.request_id, in.task_id);
    in.control = registered.control();
    GenerationSettings settings{"", in.work_effort};
    // The lambda refers to locals of this function, which is sound because get() returns only
    // after the loop has ended. Running it on another thread lets the test notice a loop that
    // takes longer than two minutes.
    auto done = std::async(std::launch::async, [&] { return run_native_tool_loop(settings, in); });
    EXPECT_EQ(done.wait_for(120s), std::future_status::ready);
    return done.get();
  }

  std::string last_event() const {
    const auto events = task_activity(request);
    return events.empty() ? std::string() : events.back().kind;
  }

  // The "tool" message that answered a call in the request body.
  static std::string tool_message(const json::Value& body) {
    // The first tool message is returned, whereas user_message keeps the last one of its role. An
    // empty string stands for a missing message or missing content.
    const json::Value* messages = body.get("messages");
    if (!messages || !messages->is_array()) return {};
    for (const json::Value& m : messages->as_array())
      if (const std::string* role = m.get_string("role"); role && *role == "tool") {
        const std::string* content = m.get_string("content");
        return content ? *content : std::string();
      }
    return {};
  }
  static std::string user_message(const json::Value& body) {
    // Overwritten on each match, so the newest user message wins when the body carries earlier
    // ones.
    std::string last;
    if (const json::Value* messages = body.get("messages"); messages && messages->is_array())
      for (const json::Value& m : messages->as_array())
        if (const std::string* role = m.get_string("role"); role && *role == "user")
          if (const std::string* content = m.get_string("content")) last = *content;
    return last;
  }

  std::string task = "dep-loop-task", request = "dep-loop-req";
  test::ScriptedAgentModel model;

 private:
  ScopedDataDirOverride data_override_;
};

TEST_F(DependencyLoop, AnAddParksTheRequestAndTheTaskWaitsForTheUser) {
  write_package_json();
  publish_left_pad(std::string(kLoadableLeftPad));
  model.push(test::AgentTurn::tool_calls({{"call_1", "dependency_add", R"({"ecosystem":"npm","name":"left-pad"})"}}));
  const NativeTaskEnd end = run(input("Ajoute left-pad au projet."));

  // A fatal check, since the next line indexes the first trace.
  ASSERT_EQ(end.tool_traces.size(), 1u);
  const ToolTrace& trace = end.tool_traces[0];
  EXPECT_EQ(trace.tool, "dependency_add");
  EXPECT_EQ(trace.status, "approval");
  EXPECT_EQ(trace.request_id, request);
  EXPECT_EQ(trace.task_id, task);
  // The note is the code followed by a JSON list of what the user is asked to approve. The call
  // named no version; 1.3.0 was resolved from the registry before the task stopped.
  EXPECT_EQ(trace.note, R"(DEPENDENCY_APPROVAL_REQUIRED [{"ecosystem":"npm","name":"left-pad","operation":"add","registry":")" +
                            registry.base_url() + R"(","scripts":"blocked","version":"1.3.0"}])");
  EXPECT_EQ(end.status, "dependency-approval");
  EXPECT_EQ(last_event(), "task.intervention");
  EXPECT_EQ(model.chat_count(), 1u);  // the task stopped at the call
  // Parking must leave the workspace untouched until the user agrees, so this test works without
  // npm.
  EXPECT_FALSE(fs::exists(workspace / "node_modules"));
  EXPECT_EQ(pending_dependency_registry().list(task).size(), 1u);
}

TEST_F(DependencyLoop, ApprovalInstallsThenTheFollowUpRunsAndAnUnusedPackageGetsOneRepair) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  write_package_json();
  // The source file gives the usage check something to judge. It pads with the built-in padStart
  // and imports nothing, which is what makes the package count as unused later.
  test::write_file(workspace / "src" / "main.js", "console.log('x'.padStart(3));\n");
  publish_left_pad(std::string(kLoadableLeftPad));
  model.push(test::AgentTurn::tool_calls({{"call_1", "dependency_add", R"({"ecosystem":"npm","name":"left-pad"})"}}));
  // The first run must end parked, or the approval below would have no request to take.
  ASSERT_EQ(run(input("Ajoute left-pad au projet.")).status, "dependency-approval");

  // The user approves: the parked request is installed by npm.
  auto approved = approve_dependency_requests(request, task, workspace.string(), run_dependency_change);
  ASSERT_TRUE(approved) << approved.message();
  // The manifest gets the exact version, with no range sign before it.
  EXPECT_NE(test::read_file(workspace / "package.json").find(R"("left-pad": "1.3.0")"), std::string::npos);
  EXPECT_TRUE(fs::exists(workspace / "package-lock.json"));
  EXPECT_TRUE(fs::is_directory(workspace / "node_modules" / "left-pad"));
  EXPECT_EQ(DependencyEffectRecord::load(request)->status, "INSTALLED");

  // The follow-up of the same task: the model reads the script but leaves
  // the package unused; after that turn it is sent back once, and answers
  // without a change.
  const std::string follow_up =
      "La dépendance left-pad 1.3.0 est installée pour cette tâche. Ne rappelle pas dependency_add. Écris le code "
      "demandé en important ./node_modules/left-pad/dist/index.js. N'ajoute pas de script de test. Demande "
      "d'origine: Ajoute left-pad au projet.";
  // These two answers serve the second run only: the first goes to the follow-up request, the
  // second to the repair request.
  model.push(test::AgentTurn::tool_calls({{"call_2", "read_file", R"({"path":"src/main.js"})"}}));
  model.push(test::AgentTurn::answer("C'est fait."));
  const NativeTaskEnd end = run(input(follow_up));
  // The bodies cover both runs: index 0 is the original add, index 1 the follow-up and index 2 the
  // repair.
  const std::vector<json::Value> bodies = model.bodies();
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(user_message(bodies[1]), follow_up);
  // One repair is all the model gets. As its answer changes nothing, the task ends with the usage
  // code instead of asking again.
  EXPECT_EQ(end.status, "DEPENDENCY_UNUSED");
  ASSERT_FALSE(end.tool_traces.empty());
  // The usage check adds its own trace after those of the model's calls, hence back() here and
  // front() for the read.
  EXPECT_EQ(end.tool_traces.back().tool, "dependency_usage");
  EXPECT_EQ(end.tool_traces.back().note, "DEPENDENCY_UNUSED");
  EXPECT_EQ(bodies.size(), 3u);  // the follow-up's turn and one repair turn
  EXPECT_EQ(end.tool_traces.front().tool, "read_file");
  // The repair request: the instruction for the installed package and the
  // request, nothing else.
  const json::Value* repair = bodies[2].get("messages");
  ASSERT_TRUE(repair && repair->is_array());
  // Two messages means the earlier read_file exchange is not carried into the repair.
  ASSERT_EQ(repair->as_array().size(), 2u);
  EXPECT_EQ(*repair->as_array()[0].get_string("role"), "system");
  // The import path is joined from node_modules, the package name and the entry in its metadata,
  // so the model need not look for it.
  EXPECT_NE(repair->as_array()[0].get_string("content")->find(
                "The module script must import left-pad 1.3.0 from ./node_modules/left-pad/dist/index.js."),
            std::string::npos);
  EXPECT_EQ(*repair->as_array()[1].get_string("content"), follow_up);
}

TEST_F(DependencyLoop, AnApprovedTaskInstallsAtOnceAndKeepsTheChangeSet) {
  if (!have("npm")) MVD_SKIP_FOR_DEV_DEPENDENCY() << "npm is not installed";
  write_package_json();
  publish_left_pad(std::string(kLoadableLeftPad));
  // The approval is recorded for this request, task and workspace before the loop starts. Without
  // it the same call would park, as in the first test.
  record_dependency_approval(request, task, workspace.string());
  model.push(test::AgentTurn::tool_calls({{"call_1", "dependency_add", R"({"ecosystem":"npm","name":"left-pad"})"}}));
  model.push(test::AgentTurn::answer("left-pad est installé."));
  const NativeTaskEnd end = run(input("Ajoute left-pad au projet."));

  ASSERT_FALSE(end.tool_traces.empty());
  EXPECT_EQ(end.tool_traces[0].status, "ok");
  EXPECT_EQ(end.tool_traces[0].note, "DEPENDENCY_INSTALLED left-pad 1.3.0");
  const std::vector<json::Value> bodies = model.bodies();
  // Unlike a parked call, an installed one lets the loop go on, so a second body exists and
  // carries the tool's result back to the model.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(tool_message(bodies[1]).find("installed left-pad 1.3.0"), std::string::npos);
  ASSERT_EQ(end.auto_applied_changes.size(), 1u);
  // For a dependency change the diff field holds a short summary, not line differences.
  EXPECT_EQ(end.auto_applied_changes[0].files.at(0).diff, "add left-pad 1.3.0");
  EXPECT_TRUE(fs::is_directory(workspace / "node_modules" / "left-pad"));
  // No source file in the project yet: nothing to judge.
  EXPECT_NE(end.status, "DEPENDENCY_UNUSED");
}

TEST_F(DependencyLoop, APackageThatNeedsItsScriptsStopsTheTask) {
  write_package_json();
  // The entry fields are valid for a project without a bundler, which leaves the postinstall
  // script as the one reason to refuse.
  const std::string v = registry.add_npm_release(
      "native-thing", "2.0.0", R"({"main":"index.js","module":"index.js","scripts":{"postinstall":"node build.js"}})",
      {{"index.js", "export default 1;\n"}});
  registry.add_npm_package("native-thing", test::npm_document("native-thing", "2.0.0", {{"2.0.0", v}}));
  // Resolving alone is enough to meet the refusal; no add call is needed.
  model.push(test::AgentTurn::tool_calls({{"call_1", "dependency_resolve", R"({"ecosystem":"npm","name":"native-thing"})"}}));
  const NativeTaskEnd end = run(input("Ajoute native-thing."));
  ASSERT_EQ(end.tool_traces.size(), 1u);
  EXPECT_EQ(end.tool_traces[0].status, "rejected");
  EXPECT_EQ(end.tool_traces[0].note, "DEPENDENCY_INSTALL_SCRIPT_REQUIRED");
  // The end status is the stop reason of the rejected outcome, not the code, which stays in the
  // trace note.
  EXPECT_EQ(end.status, "dependency-script");
  EXPECT_EQ(last_event(), "task.intervention");
}

}  // namespace
}  // namespace mvd
