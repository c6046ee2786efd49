// The tool loop run as the task evaluation runs it: a registered task, the
// agent role bound to an OpenAI-compatible endpoint (the scripted stand-in),
// a real workspace folder, the real activity log and checkpoint folder. Each
// row scripts the model's replies and checks what was sent, what ran, the
// traces, the events (end state last), the answer, the status, the tool-use
// label and the checkpoint.
#include "agent/loop/tool_loop.hpp"

#include <gtest/gtest.h>

#include "workspace/preview/raw_http.hpp"
#include "workspace/preview/workspace_preview.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agent/changes/change_apply.hpp"
#include "agent/changes/read_proof.hpp"
#include "agent/loop/patch_step.hpp"
#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_checkpoints.hpp"
#include "agent/tasks/task_history.hpp"
#include "agent/tasks/task_registry.hpp"
#include "agent/tools/result_texts.hpp"
#include "agent/validation/validation_step.hpp"
#include "app/data_dir.hpp"
#include "components/basic_guardrail.hpp"
#include "models/context/role_context_table.hpp"
#include "peers/model_peers.hpp"
#include "profiles/profile_checks.hpp"
#include "profiles/profile_store.hpp"
#include "records/content_hash.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"
#include "runtime/instance_registry.hpp"
#include "support/dev_dependency.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "workspace/terminals/workspace_terminal.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// This id ties the fixture together: the selection file binds the agent role to it, the context
// table records its window, and model_in_use is asked about it. The front role gets a different
// id, so the two roles stay distinguishable.
constexpr std::string_view kModel = "coder-7b";
// Tests compare the file on disk with these exact bytes to prove that nothing was written, and
// edits quote "  return 1;" with its two leading spaces. A change here must be carried into
// kFixMain, kAppJsTwo and the expected diff.
constexpr std::string_view kAppJs = "const util = require('./util');\nfunction main() {\n  return 1;\n}\n";
constexpr std::string_view kUtilJs = "exports.u = 1;\n";

// --- the model's turns -------------------------------------------------------------

using test::AgentCall;
using test::AgentTurn;

// Short names for the rows.
using Call = AgentCall;
AgentTurn answer(const std::string& content) { return AgentTurn::answer(content); }
// Content is set only when it is not empty, so a plain list of calls keeps whatever
// AgentTurn::tool_calls built.
AgentTurn calls(std::vector<AgentCall> list, const std::string& content = "") {
  AgentTurn turn = AgentTurn::tool_calls(std::move(list));
  if (!content.empty()) turn.with_content(content);
  return turn;
}

// The path is pasted into the JSON unescaped, so it must hold no quote or backslash. modify_edit
// escapes its strings instead, because edits carry arbitrary source text.
AgentCall read_call(std::string id, std::string path) {
  return AgentCall{std::move(id), "read_file", R"({"path":")" + path + R"("})"};
}

// --- what was sent ----------------------------------------------------------------

std::vector<std::string> tool_names_of(const json::Value& body) {
  // Names keep the order of the request, because tests compare the whole vector. A body without a
  // tools key and one with an empty array both give an empty vector, so a test that cares about
  // the key itself has to look it up directly.
  std::vector<std::string> names;
  const json::Value* tools = body.get("tools");
  if (!tools || !tools->is_array()) return names;
  for (const json::Value& t : tools->as_array()) {
    const json::Value* fn = t.get("function");
    const std::string* name = fn ? fn->get_string("name") : nullptr;
    // A tool without a name still takes a place in the list as "?", so it breaks the comparison
    // instead of vanishing from it.
    names.push_back(name ? *name : "?");
  }
  return names;
}

// The result refers into the body, so the body must outlive it; that is why tests keep the Run in
// a local variable. The fallback is static so that the reference stays valid when there is no
// messages array.
const json::Array& messages_of(const json::Value& body) {
  static const json::Array none;
  const json::Value* m = body.get("messages");
  return m && m->is_array() ? m->as_array() : none;
}

// A missing key and a value that is not a string both read as an empty string, so an unexpected
// message shape shows up as a failed comparison and not as a null dereference.
std::string text_of(const json::Value& v, std::string_view key) {
  const std::string* s = v.get_string(key);
  return s ? *s : std::string();
}

// Gives each test its own data folder, workspace, environment and scripted endpoint, then runs a
// task through the real loop. A test pushes the model's turns first, builds an input with input(),
// and passes it to run(), which returns the end state together with the recorded events and
// requests. Process-wide state, such as the activity log, SSH marks, terminals and previews, is
// not covered by the temporary folders and has to be cleared by the fixture or the test.
class ToolLoop : public ::testing::Test {
 protected:
  // The override needs the path of data, which works because data is declared before
  // data_override_ and members are constructed in declaration order.
  ToolLoop() : data_override_(data.path()) {
    // Every folder setting points below the test's temporary folder, and the variables that could
    // name other files are unset, so settings of the machine running the tests do not reach the
    // loop.
    env.set("MVD_DATA_DIR", data.path().string())
        .set("LOCALAPPDATA", (data / "localappdata").string())
        .set("MVD_CHECKPOINT_DIR", (data / "checkpoints").string())
        .set("MVD_MANAGED_RUNTIME_DIR", (data / "no-runtime").string())
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_PRIVACY_FILE")
        .unset("MVD_LOCAL_RUNTIME_FILE")
        .unset("MVD_APPLY_SANDBOX");
    work.write("src/app.js", std::string(kAppJs));
    work.write("src/util.js", std::string(kUtilJs));
    // The base URL is known only once the scripted model exists, so the selection file is written
    // in the constructor body, after all members are built. Both roles use the same endpoint and
    // differ by model id.
    test::write_file(data / "runtime-selection.json",
                     R"({"runtime_id":"openai-compatible","base_url":")" + model.base_url() +
                         R"(","front_role":{"runtime_id":"openai-compatible","model_id":"front"},)"
                         R"("agent_role":{"runtime_id":"openai-compatible","model_id":")" +
                         std::string(kModel) + R"("}})");
    // This matches the context_window that input() sets. A test that wants a larger window has to
    // raise both, as the range-read test does with 131072.
    record_active_context(kModel, 16384);
    // The activity log is the process's own and the tests reuse request ids.
    task_activity_log().clear_for_tests();
  }
  // The log outlives the fixture, so it is emptied again here; otherwise the next test in the
  // process that uses the same request id would find these events.
  ~ToolLoop() override { task_activity_log().clear_for_tests(); }

  // The request id is derived from the task id: "t1" gives "req-t1". Two runs in one test need
  // different ids, or their checkpoints and events would share a key. The defaults describe an
  // agent task that must ask before writing, so an accepted patch ends as a candidate unless
  // autonomy is changed.
  NativeLoopInput input(const std::string& user_input, const std::string& id = "t1") {
    NativeLoopInput in;
    in.request_id = "req-" + id;
    in.task_id = id;
    in.workspace = work.path().string();
    in.model = std::string(kModel);
    in.user_input = user_input;
    in.autonomy = "always_ask";
    in.context_window = 16384;
    // The window is marked as measured, in line with the active context that the constructor
    // records for the same model.
    in.context_window_measured = true;
    in.work_effort = 1;
    in.mode = 3;
    return in;
  }

  // What one task left behind, copied out so that it can be checked after the registration has
  // ended.
  struct Run {
    NativeTaskEnd end;
    std::vector<TaskActivityEvent> events;
    // This holds all requests the endpoint has received since the fixture was built, not just
    // those of this run. In a test with two runs, the second run's first request is at index
    // first.bodies.size().
    std::vector<json::Value> bodies;

    // Reduces the events to their kinds in log order, so that a test can compare a whole sequence
    // or the positions of two events.
    std::vector<std::string> kinds() const {
      std::vector<std::string> out;
      for (const auto& e : events) out.push_back(e.kind);
      return out;
    }
    bool has_event(std::string_view kind) const {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.kind == kind; });
    }
    // The last message of request i.
    const json::Value& last_message(std::size_t i) const { return messages_of(bodies.at(i)).back(); }
  };

  // Runs the task as the evaluation does: registered, awaited on a thread of
  // its own; the registry, the in-use count and the activity log are read
  // around it.
  Run run(NativeLoopInput in, const std::function<void(const TaskControlPtr&)>& during = {}) {
    // Both values are compared with their state before the run and not with zero, so the check is
    // about what this task leaves behind.
    const std::size_t tasks_before = running_task_count();
    const bool in_use_before = model_in_use(kModel);
    Run r;
    {
      // The inner scope ends the registration before the task count is read again below. The
      // control must be in the input before the thread starts, because the loop reads pause and
      // cancel requests from it.
      TaskRegistrationGuard task = register_evaluation_task(in.request_id, in.task_id);
      in.control = task.control();
      GenerationSettings settings{"", in.work_effort};
      // The lambda captures settings and in by reference. That holds because done is declared
      // after them: the destructor of a future from std::async waits for the thread, so the thread
      // has finished before either object goes away.
      auto done = std::async(std::launch::async, [&] { return run_native_tool_loop(settings, in); });
      // The callback runs on the test's thread while the loop works on its own. A fatal assertion
      // inside it returns from the callback only, so run() still collects the result.
      if (during) during(in.control);
      // A task that takes longer is reported as a failure here, but get() below still waits for
      // it. A fatal assertion is not possible in this function, because it returns a value.
      EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
      r.end = done.get();
      // The events are copied while the task is still registered, after the loop has returned, so
      // its final event is included.
      r.events = task_activity(in.request_id);
    }
    EXPECT_EQ(running_task_count(), tasks_before);
    EXPECT_EQ(model_in_use(kModel), in_use_before);
    r.bodies = model.bodies();
    // GoogleTest evaluates the streamed message only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(model.violations().empty()) << model.violations().front();
    // The log may be empty for a task that ends before it starts, but if there are events the last
    // one must be an end state.
    if (!r.events.empty()) EXPECT_TRUE(r.events.back().kind.starts_with("task.")) << r.events.back().kind;
    return r;
  }

  // A checkpoint that is missing or cannot be read gives "none", so a comparison with
  // "interrupted" fails with a readable value.
  std::string checkpoint_status_of(const std::string& task) const {
    auto saved = read_task_checkpoint(task);
    return saved.ok() ? saved.value().status : std::string("none");
  }
  // This asks only whether the file exists, not whether it parses. An id for which no path can be
  // formed counts as having no checkpoint.
  bool has_checkpoint(const std::string& task) const {
    auto p = task_checkpoint_path(task);
    return p && fs::exists(*p);
  }

  // The declaration order matters: this folder must be built before data_override_, which takes
  // its path, and is removed after it, since members are destroyed in reverse order.
  test::TempDir data;
  test::TempDir work;
  test::ScopedEnv env;
  test::ScriptedAgentModel model;
  // A second name for the same object, so turns pushed through peer and through model land in one
  // script.
  test::ScriptedAgentModel* const peer = &model;  // rows push turns through either name

 private:
  // Declared last so that the override is lifted before the data folder it points to is deleted.
  ScopedDataDirOverride data_override_;
};

// The instruction text: the base text of the first rule that applies, then
// the paragraphs the web setting and the request call for, in order.
TEST(AgentInstructionText, BaseTextAndParagraphsFollowModeWebAndRequest) {
  // One row of the table. The two flags go straight to agent_instruction_text as its forbid and
  // auto-apply arguments, so a row states them itself instead of relying on its request text being
  // analysed.
  struct Case {
    const char* name;
    std::uint8_t mode;
    bool web;
    const char* request;
    bool forbid, auto_apply;
    std::vector<std::string_view> starts;  // the text's paragraphs, each as its first words, in order
  };
  // The rows show which input adds which paragraph. A request without an objective gets its own
  // paragraph in place of the workspace one, and a weather question loses the workspace paragraph
  // when the web is off but keeps it when the web is on. The browser paragraph appears in the mode
  // 3 row with web access and in neither of the other two web rows.
  const Case cases[] = {
      {"debug without web", 2, false, "Pourquoi main renvoie 1 ?", false, false,
       {"Answer only from tool results about the selected workspace. Call a permitted tool before answering a "
        "project question. You may call run_validation",
        "Internet is off.", "For a workspace question,"}},
      {"agent, web on, changes forbidden", 3, true, "Ne modifie aucun fichier. Pourquoi main renvoie 1 ?", true, false,
       {"The user requested diagnosis without file changes.", "The embedded browser tools", "Public web tools",
        "For a workspace question,"}},
      {"agent with unreviewed application", 3, false, "Corrige main.", false, true,
       {"This task is already authorized.", "Internet is off.", "For a workspace question,"}},
      {"agent", 3, false, "Corrige main.", false, false,
       {"Read the regions you will change.", "Internet is off.", "For a workspace question,"}},
      {"delegation only", 0, true, "Fais ce qu'il faut.", false, false,
       {"Answer only from tool results about the selected workspace. Call a permitted tool before answering a "
        "project question. You cannot add tools",
        "Public web tools", "The request does not state an objective."}},
      {"weather without web", 1, false, "Quel temps fait-il à Paris aujourd'hui ?", false, false,
       {"Answer only from tool results", "Internet is off."}},
      {"weather with web", 1, true, "Quel temps fait-il à Paris aujourd'hui ?", false, false,
       {"Answer only from tool results", "Public web tools", "For a workspace question,"}},
  };
  for (const Case& c : cases) {
    NativeLoopInput in;
    in.mode = c.mode;
    in.web_access = c.web;
    in.user_input = c.request;
    const std::string text = agent_instruction_text(in, c.forbid, c.auto_apply);
    // A cursor into the text: each paragraph is searched for after the start of the one before it,
    // so paragraphs in the wrong order are not found.
    std::size_t at = 0;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      const std::size_t found = text.find(c.starts[i], at);
      ASSERT_NE(found, std::string::npos) << c.name << ": " << c.starts[i];
      // The first paragraph must open the text. For each later one, the two characters before it
      // must be the full stop of the previous paragraph and a single space, which rules out line
      // breaks and double spaces.
      if (i == 0) EXPECT_EQ(found, 0u) << c.name;
      else EXPECT_EQ(text.substr(found - 2, 2), ". ") << c.name << ": paragraphs are joined by one space";
      // One character past the start is enough to keep the next search from finding the same place
      // again.
      at = found + 1;
    }
    // Nothing beyond the expected paragraphs.
    for (std::string_view other : {"The embedded browser tools", "Public web tools", "Internet is off.",
                                   "The request does not state an objective.", "For a workspace question,"})
      if (std::find(c.starts.begin(), c.starts.end(), other) == c.starts.end())
        EXPECT_EQ(text.find(other), std::string::npos) << c.name << ": " << other;
  }
}

// An agent task's tools, and those of one that must not change files (the
// dependency lookups stay, the changes go).
const std::vector<std::string> kAgentTools = {
    "list_workspace",   "search_files",   "find_text",          "read_file",      "read_range",
    "inspect_project",  "terminal_list",  "terminal_read",      "terminal_request", "preview_start",
    "propose_patch",    "run_validation", "dependency_resolve", "dependency_add", "dependency_remove",
    "dependency_list",  "dependency_info"};
// Same order as kAgentTools, since the lists are compared element by element. Five of its tools
// are gone: terminal_request, preview_start, propose_patch, dependency_add and dependency_remove.
// Running a validation stays allowed.
const std::vector<std::string> kReadOnlyTools = {"list_workspace", "search_files",   "find_text",
                                                 "read_file",      "read_range",     "inspect_project",
                                                 "terminal_list",  "terminal_read",  "run_validation",
                                                 "dependency_resolve", "dependency_list", "dependency_info"};

// The shortest path through the loop: one request, one answer, no call. It pins the full tool list
// and the full event sequence, so adding a tool or an event means updating this test.
TEST_F(ToolLoop, PlainAnswerOffersTheAgentToolsAndEndsWithoutTools) {
  model.push(AgentTurn::answer("Je suis l'agent MVD."));
  Run r = run(input("Présente-toi en une phrase."));

  ASSERT_EQ(r.bodies.size(), 1u);
  const json::Array& sent = messages_of(r.bodies[0]);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(text_of(sent[0], "role"), "system");
  EXPECT_TRUE(text_of(sent[0], "content").starts_with("You are MVD Native.")) << text_of(sent[0], "content");
  EXPECT_NE(text_of(sent[0], "content").find("Internet is off."), std::string::npos);
  EXPECT_EQ(tool_names_of(r.bodies[0]), kAgentTools);

  EXPECT_EQ(r.end.status, "completed");
  EXPECT_EQ(r.end.answer, "Je suis l'agent MVD.");
  EXPECT_EQ(r.end.tool_use, "NONE");
  EXPECT_TRUE(r.end.tool_traces.empty());
  EXPECT_EQ(r.end.turns_used, 1u);
  // The whole sequence is compared, so an extra, missing or reordered event fails. The output
  // budget event comes after the response has been received.
  EXPECT_EQ(r.kinds(), (std::vector<std::string>{"task.started", "model.request_started",
                                                 "model.response_received", "model.output_budget",
                                                 "task.completed"}));
  // A completed task leaves no checkpoint, while tasks that are cancelled, blocked or failed leave
  // one marked "interrupted".
  EXPECT_FALSE(has_checkpoint("t1"));
}

TEST_F(ToolLoop, ReadThenAnswerAnswersTheCallIdAndNotesTheDigest) {
  model.push(AgentTurn::tool_calls({read_call("call_1", "src/app.js")}));
  model.push(AgentTurn::answer("src/app.js définit main, qui renvoie 1."));
  Run r = run(input("Lis src/app.js et dis ce que renvoie main."));

  ASSERT_EQ(r.bodies.size(), 2u);
  // The second request ends with the result of the call from the first reply, so its last message
  // is the tool message.
  const json::Value& tool_message = r.last_message(1);
  EXPECT_EQ(text_of(tool_message, "role"), "tool");
  EXPECT_EQ(text_of(tool_message, "tool_call_id"), "call_1");
  EXPECT_NE(text_of(tool_message, "content").find("return 1;"), std::string::npos);

  ASSERT_EQ(r.end.tool_traces.size(), 1u);
  const ToolTrace& t = r.end.tool_traces[0];
  EXPECT_EQ(t.tool, "read_file");
  EXPECT_EQ(t.status, "ok");
  EXPECT_TRUE(t.note.starts_with("sha256=")) << t.note;
  EXPECT_TRUE(t.note.ends_with(";coverage=full")) << t.note;
  // The fixed parts are 21 characters long, 7 for "sha256=" and 14 for ";coverage=full". With the
  // 64 digits of a SHA-256 in hexadecimal the note has 85, so a shortened digest fails here.
  EXPECT_EQ(t.note.size(), std::string("sha256=;coverage=full").size() + 64);
  EXPECT_GT(t.bytes, 0u);
  EXPECT_EQ(r.end.status, "completed");
  EXPECT_EQ(r.end.tool_use, "CALLED");
  EXPECT_EQ(r.end.answer, "src/app.js définit main, qui renvoie 1.");
  EXPECT_TRUE(r.has_event("tool.started"));
  EXPECT_TRUE(r.has_event("tool.completed"));
  EXPECT_EQ(r.end.turns_used, 2u);
}

// The empty id is replaced by the tool's name in two places, the assistant message and the tool
// message. Both must carry the same value, or the result could no longer be matched to its call.
TEST_F(ToolLoop, ACallWithoutAnIdIsAnsweredUnderItsToolName) {
  model.push(AgentTurn::tool_calls({read_call("", "src/app.js")}));
  model.push(answer("main renvoie 1."));
  Run r = run(input("Lis src/app.js."));
  ASSERT_EQ(r.bodies.size(), 2u);
  const json::Array& sent = messages_of(r.bodies[1]);
  ASSERT_GE(sent.size(), 2u);
  // One call produces one tool message, so the assistant message with the call is the second from
  // the end.
  const json::Value& assistant = sent[sent.size() - 2];
  const json::Value* calls_sent = assistant.get("tool_calls");
  ASSERT_TRUE(calls_sent && calls_sent->is_array() && calls_sent->as_array().size() == 1);
  EXPECT_EQ(text_of(calls_sent->as_array()[0], "id"), "read_file");
  EXPECT_EQ(text_of(sent.back(), "tool_call_id"), "read_file");
  EXPECT_EQ(r.end.status, "completed");
}

// A patch may also arrive as a fenced JSON block in the answer and not as a propose_patch call.
// The file is read first, as for a patch sent as a call, and the edit then becomes a candidate.
TEST_F(ToolLoop, FencedPatchAnswerBecomesACandidateAndWritesNothing) {
  model.push(AgentTurn::tool_calls({read_call("call_1", "src/app.js")}));
  model.push(AgentTurn::answer("```json\n{\"edits\":[{\"path\":\"src/app.js\",\"operation\":\"modify\","
                    "\"rationale\":\"deux\",\"replacements\":[{\"old_text\":\"  return 1;\",\"new_text\":\"  "
                    "return 2;\"}]}]}\n```"));
  Run r = run(input("Modifie src/app.js pour que main renvoie 2."));

  EXPECT_EQ(r.end.status, "candidate");
  EXPECT_EQ(r.end.verification, "CANDIDATE_VALID");
  ASSERT_TRUE(r.end.candidate.has_value());
  EXPECT_TRUE(r.end.answer.ends_with("\n\nProposition enregistrée, non appliquée. Aucun test n'a été lancé."))
      << r.end.answer;
  // Autonomy is "always_ask", so the candidate is only recorded and the file must keep its
  // original bytes.
  EXPECT_EQ(work.read("src/app.js"), kAppJs);
  EXPECT_EQ(r.end.tool_use, "CALLED");
  EXPECT_EQ(r.events.back().kind, "task.completed");
}

TEST_F(ToolLoop, ArgumentsThatAreNoObjectAreRefusedWithoutAStart) {
  // The arguments are valid JSON but an array, so this reaches the check for an object and not a
  // parse error.
  model.push(AgentTurn::tool_calls({AgentCall{"call_1", "read_file", "[1,2]"}}));
  model.push(AgentTurn::answer("Je n'ai pas pu lire le fichier."));
  Run r = run(input("Lis src/app.js."));

  EXPECT_FALSE(r.has_event("tool.started"));
  EXPECT_TRUE(r.has_event("tool.failed"));
  ASSERT_GE(r.bodies.size(), 2u);
  const json::Value& tool_message = r.last_message(1);
  EXPECT_EQ(text_of(tool_message, "tool_call_id"), "call_1");
  EXPECT_NE(text_of(tool_message, "content").find(kToolArgumentsInvalidText), std::string::npos)
      << text_of(tool_message, "content");
  ASSERT_FALSE(r.end.tool_traces.empty());
  EXPECT_EQ(r.end.tool_traces[0].status, "rejected");
  EXPECT_EQ(r.end.tool_traces[0].note, "TOOL_ARGUMENTS_INVALID");
  // The refused arguments are not copied into the trace; the trace's note carries the error code
  // instead.
  EXPECT_EQ(r.end.tool_traces[0].arguments, "");
}

// The first read runs, and the two that follow count as repeats of it. The third is written as
// "./src/app.js", which shows that calls are compared by the file they name and not by their raw
// text. The task stops after the second repeat, without a fourth request.
TEST_F(ToolLoop, RepeatedReadsEndPartialWithTheRepeatedActionsAnswer) {
  model.push(AgentTurn::tool_calls({read_call("call_1", "src/app.js")}));
  model.push(AgentTurn::tool_calls({read_call("call_2", "src/app.js")}));
  model.push(AgentTurn::tool_calls({read_call("call_3", "./src/app.js")}));
  Run r = run(input("Lis src/app.js et explique main."));

  ASSERT_EQ(r.bodies.size(), 3u);
  ASSERT_EQ(r.end.tool_traces.size(), 3u);
  EXPECT_EQ(r.end.tool_traces[0].status, "ok");
  EXPECT_EQ(r.end.tool_traces[1].status, "repeated");
  EXPECT_EQ(r.end.tool_traces[2].status, "repeated");
  EXPECT_EQ(r.end.tool_traces[1].note, "same call already ran");
  // The comparison with false is a double negation: the repeated-call text must be present. The
  // third request's last message answers call_2, the first repeat.
  EXPECT_EQ(text_of(r.last_message(2), "content").find(kRepeatedCallText) == std::string::npos, false);
  EXPECT_EQ(r.end.status, "partial");
  EXPECT_EQ(r.end.tool_use, "LIMITED");
  EXPECT_EQ(r.end.answer, repeated_actions_stop_answer(r.end.tool_traces));
  EXPECT_FALSE(r.end.answer.empty());
  EXPECT_EQ(r.events.back().kind, "task.blocked");
  EXPECT_EQ(checkpoint_status_of("t1"), "interrupted");
}

// Both replies end with the finish reason "length". With a call in the reply, its arguments may be
// cut short, so the call is dropped; with text alone, the text is kept and labelled as incomplete.
TEST_F(ToolLoop, OutputLimitOfTheModelStopsBeforeAnyCallRuns) {
  // A call in a reply cut by the output limit does not run.
  model.push(AgentTurn::tool_calls({read_call("call_1", "src/app.js")}, "length"));
  Run cut = run(input("Lis src/app.js.", "t-len1"));
  EXPECT_EQ(cut.end.status, "generation_limit");
  EXPECT_TRUE(cut.end.tool_traces.empty());
  EXPECT_FALSE(cut.has_event("tool.started"));
  // The answer for a cut call has its own wording, different from the "incomplet" text checked
  // below for cut content.
  EXPECT_NE(cut.end.answer.find("fin du fichier"), std::string::npos) << cut.end.answer;

  // Content alone: the "incomplet" text, with that content.
  model.push(AgentTurn::answer("La fonction main renv", "length"));
  Run partial = run(input("Explique main.", "t-len2"));
  EXPECT_EQ(partial.end.status, "generation_limit");
  EXPECT_NE(partial.end.answer.find("incomplet"), std::string::npos) << partial.end.answer;
  EXPECT_NE(partial.end.answer.find("La fonction main renv"), std::string::npos) << partial.end.answer;
}

// HTTP 500 and 504 must not end alike: the first is a model error, the second a generation
// timeout. Each run has its own task id, so the checkpoint read after the first belongs to it
// alone.
TEST_F(ToolLoop, ModelFailuresEndInTheirOwnStates) {
  model.push(AgentTurn::http(500, "internal error"));
  Run failed = run(input("Explique main.", "t-500"));
  EXPECT_EQ(failed.end.status, "model-error");
  EXPECT_EQ(failed.end.answer, "La lecture ou la réponse n'a pas abouti.");
  EXPECT_EQ(failed.events.back().kind, "task.failed");
  EXPECT_EQ(checkpoint_status_of("t-500"), "interrupted");

  model.push(AgentTurn::http(504, "upstream timeout"));
  Run timed_out = run(input("Explique main.", "t-504"));
  EXPECT_EQ(timed_out.end.status, "generation_timeout");
  EXPECT_EQ(timed_out.end.answer,
            "La génération a été interrompue avant une réponse visible. Ce n'est pas une réponse à la question.");
}

TEST_F(ToolLoop, CancelDuringAHangingRequestEndsAtOnce) {
  // The endpoint accepts the request and holds back its reply, so the task can end only because
  // the cancel interrupts the wait.
  model.push(AgentTurn::hold());
  const auto started = std::chrono::steady_clock::now();
  Run r = run(input("Explique main."), [&](const TaskControlPtr& control) {
    // Waiting until the request has arrived ensures that the cancel hits a request in flight and
    // not a task that has yet to send one.
    ASSERT_TRUE(model.wait_for_chats(1, 10s));
    EXPECT_TRUE(model_in_use(kModel));
    control->cancel();
  });
  // The bound is well below the 60 seconds run() allows, so a cancel that merely waited for some
  // longer timeout would be noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(r.end.status, "cancelled");
  EXPECT_EQ(r.end.tool_use, "CANCELLED");
  EXPECT_EQ(r.end.cancellation, "cancelled");
  // The endpoint must see the client close its connection, which shows that the request was really
  // abandoned and not left open behind a finished task.
  EXPECT_TRUE(model.peer().wait_for_client_closes(1, 5s));
  EXPECT_EQ(r.events.back().kind, "task.cancelled");
  EXPECT_EQ(checkpoint_status_of("t1"), "interrupted");
}

TEST_F(ToolLoop, PauseRequestedWhileTheModelAnswersHoldsTheCalls) {
  // The delay of 800 ms leaves time to ask for the pause while the reply is still on its way.
  // Without it the call might run before the pause is requested.
  model.push(AgentTurn::tool_calls({read_call("call_1", "src/app.js")}).after(800ms));
  model.push(AgentTurn::answer("main renvoie 1."));
  NativeLoopInput in = input("Lis src/app.js.");
  Run r = run(in, [&](const TaskControlPtr& control) {
    // The pause is asked while the model is still answering; it lands at
    // the check before the call.
    ASSERT_TRUE(model.wait_for_chats(1, 10s));
    control->request_pause();
    // Polls for at most 400 times 25 ms, that is 10 seconds, since the pause takes effect only
    // when the loop reaches its next check.
    for (int i = 0; i < 400 && !control->paused(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(control->paused());
    // The log is read live while the task is held. At this moment the pause must be the last event
    // and no tool may have started.
    const auto now = task_activity(in.request_id);
    ASSERT_FALSE(now.empty());
    EXPECT_EQ(now.back().kind, "pause.paused");
    EXPECT_TRUE(std::none_of(now.begin(), now.end(), [](const auto& e) { return e.kind == "tool.started"; }));
    control->resume();
  });
  const auto kinds = r.kinds();
  // The finished log is checked as well: the call must start after the pause, so the pause delayed
  // it and did not drop it.
  const auto paused = std::find(kinds.begin(), kinds.end(), "pause.paused");
  const auto started = std::find(kinds.begin(), kinds.end(), "tool.started");
  ASSERT_NE(paused, kinds.end());
  ASSERT_NE(started, kinds.end());
  EXPECT_LT(paused, started);
  EXPECT_EQ(r.end.status, "completed");
}

TEST_F(ToolLoop, TwentyRangeReadsStopAtTheTaskOutputLimit) {
  // The window is raised here and in the input below, so that the limit on the task's tool output
  // is what stops the run and not the size of the prompt.
  record_active_context(kModel, 131072);
  std::string big;
  // A line is 310 characters plus the digits of its number, newline included, so 20 lines are a
  // little over 6 KB and the whole file is 125,092 bytes.
  for (int i = 1; i <= 400; ++i) big += "// line " + std::to_string(i) + " " + std::string(300, 'x') + "\n";
  work.write("src/app.js", big);
  std::vector<AgentCall> reads;
  for (int i = 0; i < 20; ++i)
    reads.push_back(AgentCall{"call_" + std::to_string(i + 1), "read_range",
                         R"({"path":"src/app.js","start_line":)" + std::to_string(i * 20 + 1) +
                             R"(,"end_line":)" + std::to_string(i * 20 + 20) + "}"});
  model.push(AgentTurn::tool_calls(reads));
  NativeLoopInput in = input("Lis src/app.js en entier.");
  in.context_window = 131072;
  Run r = run(in);

  EXPECT_EQ(r.end.status, "output-limit");
  // All twenty calls come in one reply and the limit is met among them, so the results are not
  // sent back in a second request.
  ASSERT_EQ(r.bodies.size(), 1u);
  ASSERT_FALSE(r.end.tool_traces.empty());
  EXPECT_LT(r.end.tool_traces.size(), 20u);
  // Reads completed before the limit are recorded as normal successes. Calls after the stop leave
  // no trace, which is why there are fewer than 20.
  for (const ToolTrace& t : r.end.tool_traces) EXPECT_EQ(t.status, "ok");
}

TEST_F(ToolLoop, RequestBansRefuseReadsAndPatches) {
  // The model asks for exactly the file that the request tells it not to read. The refusal goes
  // back as a tool message, and the task continues with the next turn.
  model.push(AgentTurn::tool_calls({read_call("call_1", "src/util.js")}));
  model.push(AgentTurn::answer("Je n'ai pas lu src/util.js."));
  Run not_read = run(input("Ne lis pas src/util.js. Explique src/app.js.", "t-ban1"));
  ASSERT_FALSE(not_read.end.tool_traces.empty());
  EXPECT_EQ(not_read.end.tool_traces[0].status, "rejected");
  EXPECT_EQ(not_read.end.tool_traces[0].note, "file content cannot authorize a read");
  ASSERT_GE(not_read.bodies.size(), 2u);
  EXPECT_TRUE(text_of(not_read.last_message(1), "content").find("FILE_NOT_REQUESTED: ") != std::string::npos);

  model.push(AgentTurn::tool_calls({AgentCall{"call_1", "propose_patch",
                         R"({"edits":[{"path":"src/app.js","operation":"modify","rationale":"x",)"
                         R"("replacements":[{"old_text":"return 1;","new_text":"return 2;"}]}]})"}}));
  model.push(AgentTurn::answer("Diagnostic : main renvoie 1."));
  Run read_only = run(input("Ne modifie aucun fichier. Pourquoi main renvoie 1 dans src/app.js ?", "t-ban2"));
  // The endpoint's list keeps growing over both runs, so the number of requests from the first run
  // is the index of the second run's first request.
  const std::size_t before = not_read.bodies.size();
  ASSERT_GE(read_only.bodies.size(), before + 1);
  // The ban changes what is offered as well as what is accepted. The model calls propose_patch
  // although it is not on the list, so the refusal below is a second barrier.
  EXPECT_EQ(tool_names_of(read_only.bodies[before]), kReadOnlyTools);
  ASSERT_FALSE(read_only.end.tool_traces.empty());
  EXPECT_EQ(read_only.end.tool_traces[0].tool, "propose_patch");
  EXPECT_EQ(read_only.end.tool_traces[0].note,
            "READ_ONLY_TASK: The user requested diagnosis only. Explain the failure without proposing or making "
            "changes.");
  EXPECT_EQ(work.read("src/app.js"), kAppJs);
}

// The first claim of passing tests is answered by a reminder, sent as a user message. When the
// model repeats the claim without running anything, the task completes, but the answer is extended
// by a note that no test was run.
TEST_F(ToolLoop, RequestedTestNeverRunGetsTheNudgeThenTheNote) {
  model.push(AgentTurn::answer("Les tests passent."));
  model.push(AgentTurn::answer("Les tests passent."));
  Run r = run(input("Lance les tests du projet."));

  ASSERT_EQ(r.bodies.size(), 2u);
  EXPECT_EQ(text_of(r.last_message(1), "role"), "user");
  EXPECT_EQ(text_of(r.last_message(1), "content"), kTestNudge);
  EXPECT_TRUE(r.end.answer.ends_with(kTestNotRunSuffix)) << r.end.answer;
  EXPECT_EQ(r.end.status, "completed");
}

TEST_F(ToolLoop, WeatherQuestionSendsNoToolsKey) {
  model.push(AgentTurn::answer("Je ne peux pas consulter la météo."));
  NativeLoopInput in = input("Quel temps fait-il à Paris aujourd'hui ?");
  Run r = run(in);
  ASSERT_EQ(r.bodies.size(), 1u);
  // Both keys must be missing altogether; an empty tools array would not satisfy this.
  // tool_names_of cannot tell the two apart, so the body is asked directly.
  EXPECT_EQ(r.bodies[0].get("tools"), nullptr);
  EXPECT_EQ(r.bodies[0].get("tool_choice"), nullptr);
  const std::string system = text_of(messages_of(r.bodies[0])[0], "content");
  EXPECT_NE(system.find("Internet is off."), std::string::npos);
  EXPECT_EQ(system.find("For a workspace question"), std::string::npos);
  EXPECT_EQ(r.end.status, "completed");
}

TEST_F(ToolLoop, BlankModelEndsNotStartedAndDropsAStaleCheckpoint) {
  // A checkpoint from an earlier attempt with the same task id. The assertion that it exists
  // matters, because the test would otherwise pass without anything having been removed.
  TaskCheckpoint stale;
  stale.task_id = "t-blank";
  stale.request_id = "req-t-blank";
  stale.status = "interrupted";
  ASSERT_TRUE(save_task_checkpoint(stale).ok());
  ASSERT_TRUE(has_checkpoint("t-blank"));

  NativeLoopInput in = input("Explique main.", "t-blank");
  // Spaces alone count as no model. The task then ends before its start event and before any
  // request, so no turn is scripted.
  in.model = "   ";
  Run r = run(in);
  EXPECT_EQ(r.end.status, "not-started");
  EXPECT_EQ(r.end.tool_use, "NONE");
  EXPECT_EQ(r.end.answer, "");
  EXPECT_EQ(r.end.turns_used, 0u);
  EXPECT_TRUE(r.bodies.empty());
  EXPECT_FALSE(r.has_event("task.started"));
  EXPECT_FALSE(has_checkpoint("t-blank"));
}

// The instructions and tools alone do not fit in 600 tokens. The loop finds this out before
// sending anything, so the endpoint sees no request and the same text serves as answer and as
// context note.
TEST_F(ToolLoop, WindowTooSmallForThePromptEndsBeforeAnyRequest) {
  NativeLoopInput in = input("Explique main.", "t-small");
  in.context_window = 600;
  Run r = run(in);
  EXPECT_EQ(r.end.status, "context_overflow");
  EXPECT_EQ(r.end.tool_use, "CONTEXT");
  EXPECT_TRUE(r.end.answer.starts_with("Le contexte nécessaire ne tient pas dans la fenêtre Agent de 600 jetons."))
      << r.end.answer;
  EXPECT_EQ(r.end.context_usage.note, r.end.answer);
  EXPECT_EQ(r.end.context_usage.context_limit, 600u);
  EXPECT_TRUE(r.bodies.empty());
  EXPECT_FALSE(r.has_event("task.started"));
}

TEST_F(ToolLoop, ToolsWithoutAStepAreClosedAndWebToolsRunWithWebAccess) {
  // inspect_remote_server and remote_docker_pull belong to the agent mode's
  // list and have their steps, but neither is offered on a local folder;
  // with web access the web and browser tools are offered, and a search
  // without a configured provider is unavailable.
  model.push(AgentTurn::tool_calls({AgentCall{"call_1", "remote_docker_pull", "{}"},
                                    AgentCall{"call_2", "inspect_remote_server", "{}"},
                                    AgentCall{"call_3", "web_search", R"({"query":"node test runner"})"}}));
  model.push(AgentTurn::answer("Aucun outil n'était disponible."));
  NativeLoopInput in = input("Explique src/app.js.");
  in.web_access = true;
  Run r = run(in);

  ASSERT_EQ(r.bodies.size(), 2u);
  // The web and browser tools come after the agent tools and in this order; the comparison below
  // is exact, so a new web tool has to be added at its own position.
  std::vector<std::string> offered = kAgentTools;
  for (const char* tool : {"web_search", "fetch_page", "browser_open", "browser_list_tabs", "browser_select_tab",
                           "browser_read_page", "browser_click", "browser_type", "browser_scroll", "browser_capture"})
    offered.push_back(tool);
  EXPECT_EQ(tool_names_of(r.bodies[0]), offered);
  ASSERT_EQ(r.end.tool_traces.size(), 3u);
  EXPECT_EQ(r.end.tool_traces[0].note, "tool is closed");
  EXPECT_EQ(r.end.tool_traces[1].note, "tool is closed");
  EXPECT_EQ(r.end.tool_traces[0].status, "rejected");
  EXPECT_EQ(r.end.tool_traces[1].status, "rejected");
  EXPECT_EQ(r.end.tool_traces[2].status, "unavailable");
  EXPECT_EQ(r.end.tool_traces[2].note, "UNAVAILABLE");
  const json::Array& sent = messages_of(r.bodies[1]);
  ASSERT_GE(sent.size(), 3u);
  // Results are appended in the order of the calls, and each refused call gets one too. With three
  // calls, the third message from the end answers call_1 and the last one answers call_3.
  EXPECT_EQ(text_of(sent[sent.size() - 3], "tool_call_id"), "call_1");
  EXPECT_EQ(text_of(sent[sent.size() - 1], "tool_call_id"), "call_3");
}

// On an SSH workspace the inspection is offered and its step runs the tool
// on the task's own workspace: a profile marked connected but missing from
// the file is refused and marked disconnected; a stray argument is refused
// before anything else. (The run against a real server is tested with the
// inspection itself.)
TEST_F(ToolLoop, TheInspectionStepAnswersWithTheToolRecord) {
  // The connection mark is kept outside the fixture, in state shared by the process, so it is
  // removed again at the end of the test.
  set_ssh_connected("loop-box", true);
  model.push(AgentTurn::tool_calls({AgentCall{"call_1", "inspect_remote_server", R"({"workspace_id":"ssh:loop-box","x":1})"},
                                    AgentCall{"call_2", "inspect_remote_server", R"({"workspace_id":"ssh:loop-box"})"}}));
  model.push(AgentTurn::answer("Le serveur est déconnecté."));
  NativeLoopInput in = input("Inspecte le serveur.");
  in.workspace = "ssh:loop-box";
  Run r = run(in);

  ASSERT_EQ(r.bodies.size(), 2u);
  const std::vector<std::string> offered = tool_names_of(r.bodies[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "inspect_remote_server"), offered.end());
  ASSERT_EQ(r.end.tool_traces.size(), 2u);
  // The trace status says that the step produced an answer for the model. The refusal itself is in
  // the record, where "ok" is false, so the two must not be confused.
  for (const ToolTrace& t : r.end.tool_traces) EXPECT_EQ(t.status, "ok");
  const json::Array& sent = messages_of(r.bodies[1]);
  ASSERT_GE(sent.size(), 2u);
  // With two calls, the last two messages are their results: the first belongs to the call with
  // the stray argument, the second to the one whose profile is missing.
  const std::string first = text_of(sent[sent.size() - 2], "content");
  const std::string second = text_of(sent[sent.size() - 1], "content");
  EXPECT_NE(first.find(R"({"tool":"inspect_remote_server","ok":false,"executed":false,"mutated":false,)"
                       R"("reason":"Action distante non disponible dans cette version","files":[],"text":"",)"
                       R"("matches":[],"truncated":false})"),
            std::string::npos)
      << first;
  EXPECT_NE(second.find(R"("reason":"Déconnecté")"), std::string::npos) << second;
  // The second call found no such profile and changed the shared mark from connected to
  // disconnected.
  EXPECT_FALSE(ssh_profile_connected("loop-box"));
  forget_ssh_connected("loop-box");
}

// The administration tools on an SSH workspace: offered, answered by their
// own checks (a refusal names "remote_admin") or with the preview and
// "Confirmation requise", and never run: the profile is not even in the
// profiles file, so nothing could be connected to.
TEST_F(ToolLoop, AdminToolsAnswerWithTheirPreview) {
  // The mark alone is enough for the tools to be offered. It must still be set after the run,
  // because a preview does not try to connect.
  set_ssh_connected("admin-box", true);
  model.push(AgentTurn::tool_calls(
      {AgentCall{"call_1", "remote_install_packages", R"({"workspace_id":"ssh:admin-box","packages":["git",3]})"},
       AgentCall{"call_2", "remote_open_port", R"({"workspace_id":"ssh:admin-box","port":"22"})"},
       AgentCall{"call_3", "remote_refresh_packages", R"({"workspace_id":"ssh:admin-box","unknown":1})"}}));
  model.push(AgentTurn::answer("La confirmation est demandée."));
  NativeLoopInput in = input("Installe git sur le serveur.");
  in.workspace = "ssh:admin-box";
  Run r = run(in);

  ASSERT_EQ(r.bodies.size(), 2u);
  const std::vector<std::string> offered = tool_names_of(r.bodies[0]);
  for (const char* tool : {"remote_refresh_packages", "remote_install_packages", "remote_restart_service",
                           "remote_open_port", "remote_close_port"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), tool), offered.end()) << tool;
  ASSERT_EQ(r.end.tool_traces.size(), 3u);
  for (const ToolTrace& t : r.end.tool_traces) EXPECT_EQ(t.status, "ok") << t.tool;
  const json::Array& sent = messages_of(r.bodies[1]);
  ASSERT_GE(sent.size(), 3u);
  const std::string install = text_of(sent[sent.size() - 3], "content");
  EXPECT_NE(install.find(R"({"tool":"remote_install_packages","ok":false,"executed":false,"mutated":false,)"
                         R"("reason":"Confirmation requise","files":[],"text":")"),
            std::string::npos)
      << install;
  // The preview is JSON carried inside the string field "text", so its quotes arrive escaped, and
  // the backslashes in this raw string are literal. The list was ["git",3]; the count of 1 shows
  // that the entry that is not a string was left out.
  EXPECT_NE(install.find(R"(\"server\":\"admin-box\",\"action\":\"Installation de 1\")"), std::string::npos)
      << install;
  EXPECT_NE(text_of(sent[sent.size() - 2], "content").find(R"({"tool":"remote_admin","ok":false,)"
                                                            R"("executed":false,"mutated":false,"reason":"Port refusé")"),
            std::string::npos);
  EXPECT_NE(text_of(sent[sent.size() - 1], "content")
                .find(R"("tool":"remote_admin","ok":false,"executed":false,"mutated":false,)"
                      R"("reason":"Action distante non disponible dans cette version")"),
            std::string::npos);
  // Contrast with the inspection test, where looking up the missing profile cleared the mark.
  EXPECT_TRUE(ssh_profile_connected("admin-box"));  // nothing failed on a connection
  forget_ssh_connected("admin-box");
}

// A task that may not change anything is still offered the administration
// tools: they only ever preview.
TEST_F(ToolLoop, AdminToolsStayOfferedWhenChangesAreForbidden) {
  set_ssh_connected("admin-box", true);
  model.push(AgentTurn::tool_calls({AgentCall{"call_1", "remote_restart_service", R"({"service_name":"nginx"})"}}));
  model.push(AgentTurn::answer("Prévisualisé."));
  // The second sentence forbids changes, so this task gets the reduced tool list while its
  // workspace still brings in the administration tools.
  NativeLoopInput in = input("Prépare le redémarrage de nginx. Ne modifie rien.");
  in.workspace = "ssh:admin-box";
  Run r = run(in);
  // Cleared directly after the run and before the fatal assertions, so a failing check cannot
  // leave the mark behind for later tests.
  forget_ssh_connected("admin-box");

  ASSERT_EQ(r.bodies.size(), 2u);
  const std::vector<std::string> offered = tool_names_of(r.bodies[0]);
  EXPECT_NE(std::find(offered.begin(), offered.end(), "remote_restart_service"), offered.end());
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "propose_patch"), offered.end());  // changes are forbidden
  ASSERT_EQ(r.end.tool_traces.size(), 1u);
  EXPECT_EQ(r.end.tool_traces[0].status, "ok");
  const json::Array& sent = messages_of(r.bodies[1]);
  EXPECT_NE(text_of(sent.back(), "content").find(R"("reason":"Confirmation requise")"), std::string::npos)
      << text_of(sent.back(), "content");
}

TEST_F(ToolLoop, ATerminalRequestEndsTheTaskWithoutRunningIt) {
  // No terminal is open, so listing succeeds with an empty array while reading an invented id is
  // refused. Neither result ends the task.
  model.push(AgentTurn::tool_calls({AgentCall{"call_1", "terminal_list", "{}"},
                                    AgentCall{"call_2", "terminal_read", R"({"id":"terminal-1-1"})"}}));
  // The read comes after the request in the same reply. The request ends the task, so the read is
  // dropped without a trace and three traces remain from four calls.
  model.push(AgentTurn::tool_calls({AgentCall{"call_3", "terminal_request", R"({"command":"touch ran"})"},
                                    read_call("call_4", "src/app.js")}));
  Run r = run(input("Crée le fichier ran avec touch."));

  ASSERT_EQ(r.bodies.size(), 2u);
  ASSERT_EQ(r.end.tool_traces.size(), 3u);  // the read after the request is not taken up
  EXPECT_EQ(r.end.tool_traces[0].status, "ok");
  // The second request ends with the two results of the first reply, so the second message from
  // the end is the answer to terminal_list.
  const std::string listed = text_of(messages_of(r.bodies[1])[messages_of(r.bodies[1]).size() - 2], "content");
  EXPECT_TRUE(listed.ends_with("\n[]")) << listed;  // no terminal open, behind the untrusted-data banner
  EXPECT_EQ(r.end.tool_traces[1].status, "rejected");
  EXPECT_EQ(r.end.tool_traces[1].note, "Terminal fermé.");
  EXPECT_EQ(r.end.tool_traces[2].tool, "terminal_request");
  EXPECT_EQ(r.end.tool_traces[2].status, "ok");
  EXPECT_EQ(r.end.tool_traces[2].note, "pending approval; not executed");
  EXPECT_EQ(r.end.status, "terminal-approval");
  EXPECT_EQ(r.end.answer,
            "Commande proposée dans le panneau Terminal. Elle n’a pas été exécutée. Vérifiez-la puis autorisez-la ou "
            "refusez-la.");
  EXPECT_EQ(r.events.back().kind, "task.intervention");

  // The proposal must be waiting for the user under this workspace with the task's id. The missing
  // file "ran" then shows that the command was stored and not executed.
  auto pending = workspace::workspace_terminal_pending(work.path().string());
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].command, "touch ran");
  EXPECT_EQ((*pending)[0].title, "Terminal");
  EXPECT_EQ((*pending)[0].task_id, "t1");
  EXPECT_FALSE(fs::exists(work / "ran"));
  // Terminals and proposals are process-wide, so they are dropped here and do not show up in
  // another test.
  workspace::close_all_terminals();
}

TEST_F(ToolLoop, ACancelledTaskLosesItsProposalsOnly) {
  // Two proposals in one workspace from different tasks. The run below uses the default id "t1",
  // so cancelling it must remove the first and leave the one from "t2".
  ASSERT_TRUE(workspace::propose_terminal_command(work.path().string(), "make", "t", "t1").ok());
  ASSERT_TRUE(workspace::propose_terminal_command(work.path().string(), "make", "t", "t2").ok());
  model.push(AgentTurn::hold());
  Run r = run(input("Explique main."), [&](const TaskControlPtr& control) {
    ASSERT_TRUE(model.wait_for_chats(1, 10s));
    control->cancel();
  });
  EXPECT_EQ(r.end.status, "cancelled");
  auto pending = workspace::workspace_terminal_pending(work.path().string());
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0].task_id, "t2");
  workspace::close_all_terminals();
}

TEST_F(ToolLoop, PreviewStartAnswersTheDemoServerStatus) {
  work.write("site/index.html", "<p>demo</p>");
  // The second entry is a script and not a page, so it is refused. The list below must therefore
  // hold one server, started by the first call.
  model.push(AgentTurn::tool_calls({AgentCall{"call_1", "preview_start", R"({"entry":"site/index.html"})"},
                                    AgentCall{"call_2", "preview_start", R"({"entry":"src/app.js"})"}}));
  model.push(AgentTurn::answer("La démo tourne."));
  Run r = run(input("Lance la démo du site."));
  ASSERT_EQ(r.end.tool_traces.size(), 2u);
  EXPECT_EQ(r.end.tool_traces[0].status, "ok");
  EXPECT_EQ(r.end.tool_traces[1].status, "rejected");
  EXPECT_EQ(r.end.tool_traces[1].note, "Choisis une page HTML.");
  auto listed = workspace::workspace_preview_list();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  const std::string root_url = listed->front().url;
  const json::Array& sent = messages_of(r.bodies[1]);
  ASSERT_GE(sent.size(), 2u);
  const std::string content = text_of(sent[sent.size() - 2], "content");
  // The expected status is built from the server's own URL, because its port is not known in
  // advance. The workspace is compared in canonical form, as a temporary folder may be reached
  // through a symbolic link.
  EXPECT_NE(content.find(codec::to_compact(workspace::PreviewStatus{
                fs::canonical(work.path()).string(), root_url + "site/index.html", true})),
            std::string::npos)
      << content;
  // The server answers on the port it reported.
  const unsigned short port = test::url_port(root_url);
  // Asking for the folder must return its index.html. The reply has to end with the page's text
  // directly after the blank line that closes the headers.
  EXPECT_TRUE(test::exchange(port, "GET /site/ HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n")
                  .ends_with("\r\n\r\n<p>demo</p>"));
  // The server belongs to the process and not to the fixture, so it is stopped before the
  // workspace folder is removed.
  workspace::stop_all_previews();
}

TEST_F(ToolLoop, AnUnreadableProfileKeepsTheDefaultGuardrailMode) {
  // A folder where the active profile file should be: it cannot be read.
  Result<fs::path> path = profile::active_profile_path();
  ASSERT_TRUE(path.ok());
  // Creating a folder under the file's own name makes the read fail on any platform and for any
  // user, without touching permissions. The check that follows confirms the failure before the
  // loop relies on it.
  fs::create_directories(path.value());
  ASSERT_FALSE(profile::profile_get_active().ok());

  model.push(AgentTurn::answer("Bonjour."));
  Run r = run(input("Présente-toi.", "t-profile"));
  const auto context = components::mvd_basic_task_context("t-profile");
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->mode, profile::default_profile().guardrail.mode);
  // The equality above would still hold if the default itself became "off", so this states the
  // rule separately: an unreadable profile must not switch the guardrail off.
  EXPECT_NE(context->mode, "off");
  EXPECT_EQ(context->objective, "Présente-toi.");
  EXPECT_NE(r.end.context_usage.note.find(profile::kProfileUnreadableNote), std::string::npos) << r.end.context_usage.note;
  EXPECT_EQ(r.end.status, "completed");
}

// The counterpart of the unreadable profile: the saved mode reaches the task's context, and the
// note about an unreadable profile stays away.
TEST_F(ToolLoop, AReadableProfileGivesItsOwnMode) {
  profile::MvdProfile p = profile::default_profile();
  p.guardrail.mode = "basic";
  ASSERT_TRUE(profile::profile_save_active(p).ok());
  model.push(AgentTurn::answer("Bonjour."));
  Run r = run(input("Présente-toi.", "t-basic"));
  const auto context = components::mvd_basic_task_context("t-basic");
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->mode, "basic");
  EXPECT_EQ(r.end.context_usage.note.find(profile::kProfileUnreadableNote), std::string::npos);
}

TEST_F(ToolLoop, TheTimeBudgetReadsTheInjectedClock) {
  // Effort fast: 180 s. The clock jumps while the first reply is on its way;
  // the next turn ends with the work-limit text and sends nothing.
  std::atomic<std::int64_t> offset_s{0};
  // The injected clock stands still at this base and moves only through the offset. The offset is
  // atomic because the test thread writes it while the task thread reads it.
  const auto base = std::chrono::steady_clock::now();
  SteadyNow clock = [&] { return base + std::chrono::seconds(offset_s.load()); };
  model.push(AgentTurn::tool_calls({read_call("call_1", "src/app.js")}).after(300ms));
  NativeLoopInput in = input("Lis src/app.js.");
  in.work_effort = 0;
  const std::size_t tasks_before = running_task_count();
  NativeTaskEnd end;
  {
    // This repeats the steps of run() by hand, because run() has no parameter for a clock.
    TaskRegistrationGuard task = register_evaluation_task(in.request_id, in.task_id);
    in.control = task.control();
    GenerationSettings settings{"", 0};
    auto done = std::async(std::launch::async, [&] { return run_native_tool_loop(settings, in, {}, clock); });
    ASSERT_TRUE(model.wait_for_chats(1, 10s));
    // The jump is made once the first request has arrived, so the task started at offset 0.
    // Elapsed time is then exactly 180 seconds, which shows that reaching the budget already
    // counts as using it up.
    offset_s = 180;
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    end = done.get();
  }
  EXPECT_EQ(running_task_count(), tasks_before);
  EXPECT_EQ(end.status, "budget");
  EXPECT_EQ(end.answer, "La limite de travail MVD est atteinte. La génération s'arrête ici.");
  EXPECT_EQ(end.turns_used, 1u);
  EXPECT_EQ(model.chat_count(), 1u);
  // The call in the first reply still ran, since the trace exists although the time was up. The
  // budget stops the next turn and does not discard the work already asked for.
  ASSERT_EQ(end.tool_traces.size(), 1u);
  EXPECT_EQ(end.tool_use, "LIMITED");
}

TEST_F(ToolLoop, AStopWhilePausedEndsTheTaskAndReleasesTheModel) {
  // The run time shutting down raises the task thread's stop token: a pause
  // wait ends as a cancel and the in-use count still goes back.
  model.push(AgentTurn::tool_calls({read_call("call_1", "src/app.js")}).after(300ms));
  NativeLoopInput in = input("Lis src/app.js.");
  // Stands for the process shutting down. Its token is given to the loop directly, so the stop
  // arrives without cancel() being called on the task's control.
  std::stop_source shutdown;
  NativeTaskEnd end;
  {
    TaskRegistrationGuard task = register_evaluation_task(in.request_id, in.task_id);
    in.control = task.control();
    GenerationSettings settings{"", 1};
    auto done =
        std::async(std::launch::async, [&] { return run_native_tool_loop(settings, in, shutdown.get_token()); });
    ASSERT_TRUE(model.wait_for_chats(1, 10s));
    in.control->request_pause();
    for (int i = 0; i < 400 && !in.control->paused(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(in.control->paused());
    EXPECT_TRUE(model_in_use(kModel));
    // The stop is raised only after the task is confirmed to be paused. Nobody calls resume(), so
    // the task can end only if the pause wait also watches the token.
    shutdown.request_stop();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    end = done.get();
  }
  EXPECT_EQ(end.status, "cancelled");
  EXPECT_FALSE(model_in_use(kModel));
  // The pause was taken before the call from the reply, and the stop ended the wait, so that call
  // must not have run.
  EXPECT_TRUE(end.tool_traces.empty());
}

// The same situation as the cancelled hanging request, but ended through the stop token. The two
// paths are separate inputs to the loop and must lead to the same end state.
TEST_F(ToolLoop, AStopDuringAHangingRequestEndsTheTaskAtOnce) {
  model.push(AgentTurn::hold());
  NativeLoopInput in = input("Explique main.");
  std::stop_source shutdown;
  NativeTaskEnd end;
  const auto started = std::chrono::steady_clock::now();
  {
    TaskRegistrationGuard task = register_evaluation_task(in.request_id, in.task_id);
    in.control = task.control();
    auto done = std::async(std::launch::async,
                           [&] { return run_native_tool_loop(GenerationSettings{"", 1}, in, shutdown.get_token()); });
    ASSERT_TRUE(model.wait_for_chats(1, 10s));
    shutdown.request_stop();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    end = done.get();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_EQ(end.status, "cancelled");
  EXPECT_FALSE(model_in_use(kModel));
}

// --- the patch and validation steps ---------------------------------------------------

constexpr std::string_view kAppJsTwo = "const util = require('./util');\nfunction main() {\n  return 2;\n}\n";

// edits_json is one edit object, or several separated by commas; the enclosing array is added
// here.
Call patch_call(std::string id, const std::string& edits_json) {
  return Call{std::move(id), "propose_patch", R"({"edits":[)" + edits_json + "]}"};
}
// The strings pass through the JSON writer, so quotes, backslashes and line breaks in source text
// are escaped correctly.
std::string modify_edit(const std::string& path, const std::string& old_text, const std::string& new_text) {
  return R"({"path":)" + json::to_compact(json::Value(path)) +
         R"(,"operation":"modify","rationale":"r","replacements":[{"old_text":)" +
         json::to_compact(json::Value(old_text)) + R"(,"new_text":)" + json::to_compact(json::Value(new_text)) +
         "}]}";
}
// The correction most patch tests use. It turns kAppJs into kAppJsTwo, and the old text includes
// the indentation, so it matches one place in the file.
const std::string kFixMain = modify_edit("src/app.js", "  return 1;", "  return 2;");
Call validation_call(std::string id, const std::string& action) {
  return Call{std::move(id), "run_validation", R"({"action":")" + action + R"("})"};
}

// The text a tool message carries, under its data banner.
bool tool_message_holds(const json::Value& message, std::string_view text) {
  // Searches inside the content instead of comparing it, because the loop puts a banner before a
  // tool's result.
  return text_of(message, "role") == "tool" && text_of(message, "content").find(text) != std::string::npos;
}

// Adds what the patch and validation tests need: an input that allows automatic application, a
// small npm project with a failing test, and a replaceable cmake. The helpers write into the
// workspace or the environment and must be called before run().
class ToolLoopPatch : public ToolLoop {
 protected:
  // The hook is process-wide. Resetting it in TearDown also covers tests that stop at a fatal
  // assertion, which cleanup at the end of a test body would not.
  void TearDown() override { set_apply_written_hook({}); }
  NativeLoopInput authorized(const std::string& user_input, const std::string& id) {
    NativeLoopInput in = input(user_input, id);
    in.autonomy = "safe_auto";
    return in;
  }
  // A project whose one test fails until src/sum.js adds.
  void npm_project() {
    work.write("package.json", R"({"name":"p","version":"1.0.0","scripts":{"test":"node --test"}})");
    // The function subtracts, so sum(2, 3) gives -1 where the test expects 5. Replacing "a - b" by
    // "a + b" is the whole fix.
    work.write("src/sum.js", "exports.sum = (a, b) => a - b;\n");
    work.write("sum.test.js",
               "const test = require('node:test');\nconst assert = require('node:assert');\n"
               "const { sum } = require('./src/sum');\ntest('sum', () => { assert.strictEqual(sum(2, 3), 5); });\n");
  }
  // A fake cmake before the real PATH, for a project with a build folder.
  void fake_cmake(const std::string& body) {
    work.write("CMakeLists.txt", "project(p)\n");
    // The build folder is part of the setup because the cmake validation is run on an already
    // configured project.
    fs::create_directories(work.path() / "build");
    const fs::path bin = data / "bin";
    fs::create_directories(bin);
    test::write_file(bin / "cmake", "#!/bin/sh\n" + body + "\n");
    // Without the execute permission, the lookup through PATH would pass over this script and find
    // another cmake.
    fs::permissions(bin / "cmake", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The fake folder goes first so that its cmake wins, and the old PATH stays behind it so that
    // other programs are still found. The new value is built completely before the variable is
    // replaced, so the pointer from getenv is still valid when it is read.
    env.set("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
};

TEST_F(ToolLoopPatch, ReadThenPatchRecordsTheCandidateAndLaterEditsMergeIntoIt) {
  peer->push(calls({read_call("call_1", "src/app.js"), read_call("call_2", "src/util.js")}));
  peer->push(calls({patch_call("call_3", kFixMain)}));
  peer->push(calls({patch_call("call_4", modify_edit("src/util.js", "exports.u = 1;", "exports.u = 2;"))}));
  Run r = run(input("Corrige src/app.js pour que main renvoie 2. Modifie aussi src/util.js pour que u vaille 2.", "t-rec"));

  // The first file's candidate goes back to the model; the second call adds to it.
  ASSERT_EQ(r.bodies.size(), 3u) << r.end.status << " " << r.end.answer;
  const json::Array& third = messages_of(r.bodies[2]);
  // The result is looked up by its call id, so the check does not depend on its position among the
  // messages.
  EXPECT_TRUE(std::any_of(third.begin(), third.end(), [](const json::Value& m) {
    return text_of(m, "tool_call_id") == "call_3" && tool_message_holds(m, "candidate recorded; not applied; files 1");
  }));
  ASSERT_TRUE(r.end.candidate);
  ASSERT_EQ(r.end.candidate->files.size(), 2u);
  EXPECT_EQ(r.end.candidate->files[0].diff,
            "--- a/src/app.js\n+++ b/src/app.js\n const util = require('./util');\n function main() {\n"
            "-  return 1;\n+  return 2;\n }\n");
  EXPECT_EQ(r.end.candidate->files[1].relative_path, "src/util.js");
  // Each file state ties the candidate to exact contents: the hash of the bytes that were read and
  // the hash of the bytes the patch would produce. The disk must still match the first one, as the
  // final reads show.
  ASSERT_EQ(r.end.candidate->file_states.size(), 2u);
  EXPECT_EQ(r.end.candidate->file_states[0].before_hash, OptionalHash(ContentHash{content_hash(kAppJs)}));
  EXPECT_EQ(r.end.candidate->file_states[0].after_hash, OptionalHash(ContentHash{content_hash(kAppJsTwo)}));
  EXPECT_EQ(r.end.verification, "CANDIDATE_VALID");
  EXPECT_EQ(r.end.status, "candidate");
  ASSERT_EQ(r.end.tool_traces.size(), 4u);
  // The traces are two reads and then two patches, so index 2 is the first patch.
  EXPECT_EQ(r.end.tool_traces[2].note, "not applied");
  EXPECT_TRUE(r.has_event("candidate.ready"));
  EXPECT_EQ(work.read("src/app.js"), kAppJs);
  EXPECT_EQ(work.read("src/util.js"), kUtilJs);
}

TEST_F(ToolLoopPatch, AnUnreadPatchIsRefusedThenTheFileIsReadForTheModel) {
  // The patch is sent without a read. The loop refuses it, reads the file on its own and offers
  // both in one further request, so the model needs two requests in total and can simply repeat
  // the same patch.
  peer->push(calls({patch_call("call_1", kFixMain)}));
  peer->push(calls({patch_call("call_2", kFixMain)}));
  Run r = run(input("Corrige src/app.js pour que main renvoie 2.", "t-unread"));

  ASSERT_EQ(r.bodies.size(), 2u);
  const json::Array& second = messages_of(r.bodies[1]);
  ASSERT_GE(second.size(), 2u);
  // The refusal, then the recovery read in the same request.
  const json::Value& refusal = second[second.size() - 2];
  EXPECT_TRUE(tool_message_holds(
      refusal, read_proof_error_json("FILE_NOT_INSPECTED", {"src/app.js"}, kFileNotInspectedMessage)))
      << text_of(refusal, "content");
  // The recovered file arrives as a user message because it answers no call of the model; the
  // refusal before it takes the tool message for call_1.
  EXPECT_EQ(text_of(second.back(), "role"), "user");
  EXPECT_NE(text_of(second.back(), "content").find("return 1;"), std::string::npos);
  ASSERT_EQ(r.end.tool_traces.size(), 3u);
  EXPECT_EQ(r.end.tool_traces[0].status, "rejected");
  EXPECT_EQ(r.end.tool_traces[1].tool, "read_file");
  // The origin in the note tells a read made by the loop from one the model asked for.
  EXPECT_TRUE(r.end.tool_traces[1].note.ends_with(";origin=inspection_recovery")) << r.end.tool_traces[1].note;
  EXPECT_EQ(r.end.tool_traces[2].status, "ok");
  EXPECT_EQ(r.end.status, "candidate");
}

TEST_F(ToolLoopPatch, TwoEditErrorsEndPartialQuotingTheSecond) {
  peer->push(calls({read_call("call_1", "src/app.js")}));
  // Neither "return 7;" nor "return 8;" is in the file, so both edits fail. They differ from each
  // other, which keeps the repeated-call rule out of play.
  peer->push(calls({patch_call("call_2", modify_edit("src/app.js", "  return 7;", "  return 2;"))}));
  peer->push(calls({patch_call("call_3", modify_edit("src/app.js", "  return 8;", "  return 2;"))}));
  Run r = run(input("Corrige src/app.js pour que main renvoie 2.", "t-edit"));

  // The expected error names the second failure. The answer quotes it whole, so a changed error
  // format also changes what the user reads.
  const std::string second = patch_edit_error_json("EDIT_NOT_FOUND", "src/app.js", 0, kEditNotFoundMessage);
  EXPECT_EQ(r.end.status, "partial");
  EXPECT_EQ(r.end.answer,
            "Résultat partiel. La correction du fragment a échoué. " + second + " Rien n'a été écrit pour ce refus.");
  EXPECT_EQ(r.bodies.size(), 3u);
  EXPECT_EQ(work.read("src/app.js"), kAppJs);
}

TEST_F(ToolLoopPatch, MalformedTwiceIsInvalidAndAnExplanationCannotWrite) {
  // The object is well formed but names an unknown operation. The later call is wrong in another
  // way, with a string where the edits array belongs, and both count towards the same limit of
  // malformed patches.
  const std::string chmod = R"({"path":"src/app.js","operation":"chmod","rationale":"r"})";
  peer->push(calls({read_call("call_1", "src/app.js")}));
  peer->push(calls({patch_call("call_2", chmod)}));
  peer->push(calls({Call{"call_3", "propose_patch", R"({"edits":"src/app.js"})"}}));
  Run bad = run(input("Corrige src/app.js pour que main renvoie 2.", "t-bad"));
  EXPECT_EQ(bad.end.status, "invalid-proposal");
  ASSERT_EQ(bad.end.tool_traces.size(), 3u);
  EXPECT_TRUE(bad.end.tool_traces[2].note.starts_with("malformed patch; ")) << bad.end.tool_traces[2].note;
  EXPECT_EQ(work.read("src/app.js"), kAppJs);

  const std::size_t before = bad.bodies.size();
  peer->push(calls({read_call("call_1", "src/app.js")}));
  peer->push(calls({patch_call("call_2", kFixMain)}));
  peer->push(answer("main renvoie 1."));
  // The same read and the same patch as elsewhere, but the request asks only for an explanation.
  // The right to change files comes from the user's request, so the patch is refused although the
  // edit itself is valid.
  Run explain = run(input("Explique la fonction main de src/app.js.", "t-explain"));
  ASSERT_GE(explain.bodies.size(), before + 3);
  // Index before + 2 is the third request of the second run; its last message is the answer to the
  // patch call.
  EXPECT_TRUE(tool_message_holds(explain.last_message(before + 2), "DATA_CANNOT_AUTHORIZE_WRITE: "))
      << text_of(explain.last_message(before + 2), "content");
  EXPECT_FALSE(explain.end.candidate);
  EXPECT_EQ(work.read("src/app.js"), kAppJs);
}

TEST_F(ToolLoopPatch, AnAuthorizedTaskWritesTheFixAndItsHistoryCycle) {
  peer->push(calls({read_call("call_1", "src/app.js")}));
  peer->push(calls({patch_call("call_2", kFixMain)}));
  peer->push(answer("main renvoie maintenant 2."));
  // With "safe_auto" the same correction that otherwise ends as a candidate is written, and the
  // model gets another turn to conclude.
  NativeLoopInput in = authorized("Corrige src/app.js pour que main renvoie 2.", "t-auto");
  Run r = run(in);

  EXPECT_EQ(work.read("src/app.js"), kAppJsTwo);
  EXPECT_TRUE(tool_message_holds(r.last_message(2), "applied for this authorized task."));
  EXPECT_EQ(r.end.verification, "APPLIED");
  ASSERT_EQ(r.end.auto_applied_changes.size(), 1u);
  EXPECT_EQ(r.end.auto_applied_changes[0].cycle, 1u);
  // The history is loaded from its file and not taken from the result, which shows that the cycle
  // was stored and can be found by request id.
  const auto history = load_task_history(task_history_file(*task_history_dir(), in.request_id));
  ASSERT_TRUE(history.ok()) << history.message();
  ASSERT_EQ(history->cycles.size(), 1u);
  EXPECT_EQ(history->cycles[0].cycle, 1u);
  EXPECT_TRUE(r.has_event("apply.completed"));
}

TEST_F(ToolLoopPatch, ARenameWithoutStructuralAuthorizationEscalates) {
  peer->push(calls({read_call("call_1", "src/util.js")}));
  peer->push(calls({patch_call(
      "call_2", R"({"path":"src/util.js","operation":"rename","rationale":"r","destination":"src/helpers.js"})")}));
  // Automatic application covers ordinary edits. Renaming changes the structure of the project and
  // needs its own permission, so the task stops and asks, with both paths left as they were.
  Run r = run(authorized("Change le nom de src/util.js en src/helpers.js.", "t-rename"));

  EXPECT_EQ(r.end.status, "escalation");
  ASSERT_EQ(r.end.tool_traces.size(), 2u);
  EXPECT_EQ(r.end.tool_traces[1].status, "rejected");
  EXPECT_EQ(r.end.tool_traces[1].note, "escalation");
  EXPECT_EQ(work.read("src/util.js"), kUtilJs);
  EXPECT_FALSE(fs::exists(work.path() / "src/helpers.js"));
  EXPECT_TRUE(r.end.auto_applied_changes.empty());
  EXPECT_EQ(r.end.answer,
            "La suppression, le déplacement ou le renommage de src/util.js nécessite une autorisation. Le fichier a "
            "été vérifié et n'a pas été modifié.");
}

TEST_F(ToolLoopPatch, AnApplicationLeftHalfUndoneEndsPartialWithTheWarning) {
  set_apply_written_hook([](const fs::path& workspace) {
    // The hook runs after the application has written the file and replaces its contents, as a
    // concurrent editor would. The undo then finds bytes that are not its own. The stream is a
    // temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(workspace / "src/app.js", std::ios::binary | std::ios::trunc) << "edited elsewhere\n";
  });
  peer->push(calls({read_call("call_1", "src/app.js")}));
  peer->push(calls({patch_call("call_2", kFixMain)}));
  Run r = run(authorized("Corrige src/app.js pour que main renvoie 2.", "t-recovery"));

  EXPECT_EQ(r.end.status, "partial");
  EXPECT_EQ(r.end.answer,
            "L'application automatique a échoué et n'a pas été entièrement annulée. Vérifie ces fichiers : "
            "src/app.js.");
  // The answer must not say that nothing was written, because the file did change on the way.
  EXPECT_EQ(r.end.answer.find("Rien"), std::string::npos);
  // The foreign content stays: undoing must not overwrite an edit that the task did not make.
  EXPECT_EQ(work.read("src/app.js"), "edited elsewhere\n");
  EXPECT_FALSE(r.end.applied_any);
}

TEST_F(ToolLoopPatch, AFileTheUserSaidNotToReadNeverReachesARequest) {
  // The marker occurs only in the file, not in any prompt or scripted turn, so finding it in a
  // request would mean that the file's content was sent.
  work.write("src/util.js", "const UTIL_PRIVATE_MARKER = 42;\nexports.u = 1;\n");
  peer->push(calls({patch_call("call_1", modify_edit("src/util.js", "exports.u = 1;", "exports.u = 2;"))}));
  peer->push(answer("Je n'ai pas lu src/util.js."));
  Run r = run(input("Ne lis pas src/util.js. Corrige src/app.js pour que main renvoie 2.", "t-noread"));

  ASSERT_EQ(r.bodies.size(), 2u);
  // All messages of all requests are searched, because the content could also arrive through the
  // recovery read after the refused patch, and not only as a tool result.
  for (const json::Value& body : r.bodies)
    EXPECT_EQ(json::to_compact(body).find("UTIL_PRIVATE_MARKER"), std::string::npos);
  // An unread patch normally triggers a read by the loop itself. For a file the user excluded,
  // that recovery must not happen either.
  EXPECT_TRUE(std::none_of(r.end.tool_traces.begin(), r.end.tool_traces.end(),
                           [](const ToolTrace& t) { return t.tool == "read_file"; }));
  EXPECT_EQ(work.read("src/util.js"), "const UTIL_PRIVATE_MARKER = 42;\nexports.u = 1;\n");
}

TEST_F(ToolLoopPatch, AnAuthorizedFixLoopRunsTheRealTestsAgain) {
  // This test runs the real npm, so it is skipped where node and npm cannot be found.
  if (!resolve_npm_cli()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "node and npm are not installed";
  npm_project();
  // The cycle is a failing test run, a read, a written fix and a second test run. The second
  // npm_test has the same arguments as the first and must still execute, because the files changed
  // in between.
  peer->push(calls({validation_call("call_1", "npm_test")}));
  peer->push(calls({read_call("call_2", "src/sum.js")}));
  peer->push(calls({patch_call("call_3", modify_edit("src/sum.js", "a - b", "a + b"))}));
  peer->push(calls({validation_call("call_4", "npm_test")}));
  peer->push(answer("Le test passe."));
  Run r = run(authorized("Lance les tests et corrige src/sum.js.", "t-npm"));

  ASSERT_EQ(r.end.validation_runs.size(), 2u);
  EXPECT_EQ(r.end.validation_runs[0].status, "FAILED");
  EXPECT_EQ(r.end.validation_runs[1].status, "PASSED") << r.end.validation_runs[1].stdout_excerpt;
  EXPECT_TRUE(tool_message_holds(r.last_message(1), kAuthorizedFailedText));
  EXPECT_EQ(work.read("src/sum.js"), "exports.sum = (a, b) => a + b;\n");
  EXPECT_EQ(r.end.auto_applied_changes.size(), 1u);
  EXPECT_EQ(r.end.status, "completed");
  EXPECT_TRUE(r.has_event("process.testing"));
}

TEST_F(ToolLoopPatch, TheSameFailureAfterAFixIsNoProgress) {
  // The script fails with the same message each time, so no edit can change the result. The loop
  // recognises this from the second run and stops without asking the model again.
  fake_cmake("echo 'main.c:1: error: stuck' >&2; exit 1");
  peer->push(calls({validation_call("call_1", "cmake_build")}));
  peer->push(calls({read_call("call_2", "src/app.js")}));
  peer->push(calls({patch_call("call_3", kFixMain)}));
  peer->push(calls({validation_call("call_4", "cmake_build")}));
  Run r = run(authorized("Lance le build et corrige src/app.js.", "t-stuck"));

  ASSERT_EQ(r.end.validation_runs.size(), 2u);
  EXPECT_EQ(r.end.status, "no-progress");
  // The fix had been applied before the second build and is kept; ending without progress does not
  // undo it.
  EXPECT_EQ(work.read("src/app.js"), kAppJsTwo);
}

TEST_F(ToolLoopPatch, AnUnauthorizedFixIsRecordedAfterARealFailure) {
  if (!resolve_npm_cli()) MVD_SKIP_FOR_DEV_DEPENDENCY() << "node and npm are not installed";
  npm_project();
  peer->push(calls({validation_call("call_1", "npm_test")}));
  peer->push(calls({read_call("call_2", "src/sum.js")}));
  peer->push(calls({patch_call("call_3", modify_edit("src/sum.js", "a - b", "a + b"))}));
  // The same project and calls as the authorized loop, but with "always_ask". The task ends at the
  // recorded fix, so there is one validation run and the source still subtracts.
  Run r = run(input("Lance les tests et corrige src/sum.js.", "t-ask"));

  ASSERT_EQ(r.end.validation_runs.size(), 1u);
  EXPECT_EQ(r.end.validation_runs[0].status, "FAILED");
  EXPECT_TRUE(tool_message_holds(r.last_message(1), validation_result_instruction(r.end.validation_runs[0])));
  EXPECT_EQ(r.end.status, "candidate");
  EXPECT_EQ(r.end.verification, "CANDIDATE_VALID");
  EXPECT_EQ(work.read("src/sum.js"), "exports.sum = (a, b) => a - b;\n");
}

TEST_F(ToolLoopPatch, ACancelDuringAValidationKeepsTheCandidate) {
  // exec replaces the shell with sleep, so the process that was started is the one that has to be
  // stopped and no child is left behind.
  fake_cmake("exec /bin/sleep 60");
  peer->push(calls({read_call("call_1", "src/app.js")}));
  // The correction and the build in one reply: the build runs while the candidate stands.
  peer->push(calls({patch_call("call_2", kFixMain), validation_call("call_3", "cmake_build")}));
  NativeLoopInput in = input("Corrige src/app.js puis lance le build.", "t-cancel");
  const auto started = std::chrono::steady_clock::now();
  Run r = run(in, [&](const TaskControlPtr& control) {
    // Waits up to 800 times 25 ms, that is 20 seconds, for the validation to begin. Cancelling
    // earlier would end the task before there is a running process to stop.
    for (int i = 0; i < 800; ++i) {
      const auto events = task_activity(in.request_id);
      if (std::any_of(events.begin(), events.end(), [](const auto& e) { return e.kind == "process.validation"; }))
        break;
      std::this_thread::sleep_for(25ms);
    }
    control->cancel();
  });
  // Less than the 60 seconds the script would sleep, so passing means that the process was stopped
  // and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  ASSERT_EQ(r.end.validation_runs.size(), 1u);
  EXPECT_EQ(r.end.validation_runs[0].status, "CANCELLED");
  // The end state is the candidate and not "cancelled", because the patch had been accepted before
  // the build and would otherwise be lost to the user.
  EXPECT_EQ(r.end.status, "candidate");
  EXPECT_TRUE(r.end.candidate);
}

TEST_F(ToolLoopPatch, AResumedTaskDoesNotRerunAFinishedValidation) {
  // The earlier task stopped at a generation timeout after git_status had finished. Those two
  // fields are what lets the resumed task know that the result is already there.
  TaskCheckpoint earlier;
  earlier.request_id = "req-earlier";
  earlier.task_id = "t-earlier";
  earlier.workspace = work.path().string();
  earlier.stopped = "generation_timeout";
  earlier.validations = {"git_status"};
  earlier.status = "interrupted";
  ASSERT_TRUE(save_task_checkpoint(earlier).ok());
  // An empty folder is enough to make the workspace look like a repository; git itself is not
  // expected to run.
  fs::create_directories(work.path() / ".git");
  peer->push(calls({validation_call("call_1", "git_status")}));
  peer->push(answer("Le résultat précédent est conservé."));
  // The first line names the task to continue. The new task has its own id, so the earlier
  // checkpoint is found through this line and not through the input's ids.
  Run r = run(input("MVD-REPRISE: t-earlier\nObjectif : vérifier le dépôt", "t-resume"));

  EXPECT_TRUE(tool_message_holds(r.last_message(1), kTimeoutResultKeptText));
  ASSERT_FALSE(r.end.tool_traces.empty());
  EXPECT_EQ(r.end.tool_traces[0].note, "timeout result kept");
  // The kept result is reported to the model as text only. It does not appear as a run of this
  // task, and no validation process is started.
  EXPECT_TRUE(r.end.validation_runs.empty());
  EXPECT_FALSE(r.has_event("process.validation"));
}

}  // namespace
}  // namespace mvd
