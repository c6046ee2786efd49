// One agent task run end to end through the real dispatcher (mvd-ipc): the
// agent role on the managed runtime with the tiny GGUF, whose llama-server
// is the scripted agent stand-in started by the real launcher (it takes the
// launcher's --port and --ctx-size, serves /props and /slots, answers the
// capability probe's five turns and then the task's script). The task is
// registered, its model probed and started, its window read from /props and
// the tool loop run; the result carries what the loop did, under the id as
// trimmed once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// The five probe turns a capable model answers (the probe's own order).
const std::string kProbeTurns =
    R"({"content":"OK"},)"
    R"({"content":"","tool_calls":[{"id":"call-1","name":"mvd_capability_probe","arguments":"{\"token\":\"probe\"}"}],"finish_reason":"tool_calls"},)"
    R"({"content":"","tool_calls":[{"id":"call-2","name":"mvd_capability_probe","arguments":"{\"token\":\"probe\"}"}],"finish_reason":"tool_calls"},)"
    R"({"content":"done"},)"
    R"({"content":"Red."})";

std::string stand_in_script() {
  return std::string("#!/bin/sh\n"
                     "here=$(dirname \"$0\")\n"
                     "case \"$1\" in\n"
                     "  --help) cat \"$here/help.txt\"; exit 0;;\n"
                     "  --list-devices) echo 'Available devices:'; exit 0;;\n"
                     "esac\n"
                     "port=''; ctx=''\n"
                     "while [ $# -gt 0 ]; do\n"
                     "  case \"$1\" in --port) port=\"$2\"; shift;; --ctx-size) ctx=\"$2\"; shift;; esac\n"
                     "  shift\n"
                     "done\n"
                     "printf '{\"n_ctx\":%s}' \"$ctx\" > \"$here/props.json\"\n"
                     "exec '") +
         MVD_HTTP_PEER +
         "' --stand-in agent --port \"$port\" --until-killed --script \"$here/script.json\" "
         "--record \"$here/record.jsonl\" --route /props \"$here/props.json\" --route /slots \"$here/slots.json\"\n";
}

class TaskRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider detection asks 127.0.0.1:11434: held, and silent, for
    // the whole run.
    if (!test::ollama_port_silent()) GTEST_SKIP() << "127.0.0.1:11434 is taken";
    env.set("MVD_DATA_DIR", (dir / "data").string());
    env.set("LOCALAPPDATA", (dir / "lad").string());
    env.set("MVD_RUNTIME_SELECTION_FILE", (dir / "data" / "runtime-selection.json").string());
    env.set("MVD_MANAGED_RUNTIME_DIR", (dir / "runtime").string());
    env.set("MVD_LOCAL_RUNTIME_FILE", (dir / "data" / "local-runtime.json").string());
    fs::create_directories(dir / "data" / "models");
    test::write_file(dir / "data" / "local-runtime.json", R"({"backend":"cpu"})");
    test::TinyModelSpec spec;
    spec.context_length = 32768;
    model = test::write_tiny_llama_gguf(dir / "data" / "models" / "tiny.gguf", spec).string();
    const std::string bound = R"({"runtime_id":"mvd-local-gguf","model_id":")" + model + R"("})";
    test::write_file(dir / "data" / "runtime-selection.json", R"({"front_role":)" + bound + R"(,"agent_role":)" + bound + "}");
    // One planned instance with room for the agent's prompt: the launcher
    // passes its size as --ctx-size, which the stand-in serves as n_ctx.
    test::write_file(dir / "data" / "model-placement.json",
                     R"({"placements":[],"instances":[{"id":"inst-1","model_file":")" + model +
                         R"(","runtime_id":"mvd-local-gguf","roles":["agent"],"gpu_mode":"auto","gpu_ids":[],)"
                         R"("cpu_weights":"auto","context_tokens":16384,"backend":"cpu","split_mode":"",)"
                         R"("tensor_split":[],"gpu_layers":0,"manual":false}]})");
    test::RuntimePackage package(dir / "runtime");
    package.main_executable("bin/llama-server", stand_in_script());
    package.write_manifest();
    test::write_file(dir / "runtime" / "bin" / "slots.json", "[]");
    // The options of a real server that the launcher looks for.
    test::write_file(dir / "runtime" / "bin" / "help.txt",
                     "-dev,  --device <dev1,dev2,..>   devices\n"
                     "--list-devices                  print list of available devices and exit\n"
                     "-ngl,  --gpu-layers, --n-gpu-layers N   layers\n"
                     "-fit,  --fit [on|off]           fit\n");
    fs::create_directories(dir / "ws" / "src");
    test::write_file(dir / "ws" / "src" / "app.js", "function total(a, b) {\n  return a - b;\n}\n");
  }
  void script(const std::string& task_turns) {
    test::write_file(dir / "runtime" / "bin" / "script.json", "[" + kProbeTurns + "," + task_turns + "]");
  }
  json::Value evaluate(test::LineProcess& tool, const std::string& request) {
    last = tool.ask(R"({"id":1,"cmd":"runtime_task_evaluate","args":{"request":)" + request + "}}", 120000)
               .value_or("<no answer>");
    auto parsed = json::parse(last);
    EXPECT_TRUE(parsed.ok() && parsed->get("ok") && parsed->get("ok")->as_bool()) << last;
    const json::Value* v = parsed.ok() ? parsed->get("value") : nullptr;
    return v ? *v : json::Value();
  }
  std::string request(const std::string& id) const {
    return R"({"request_id":")" + id + R"(","user_input":"Corrige le calcul dans src/app.js","mode":"agent",)"
           R"("workspace":")" + (dir / "ws").string() + R"("})";
  }
  std::vector<json::Value> recorded_chats() const {
    std::vector<json::Value> out;
    std::ifstream in(dir / "runtime" / "bin" / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto v = json::parse(line);
      if (v.ok() && v->get_string("path") && *v->get_string("path") == "/v1/chat/completions") out.push_back(*v);
    }
    return out;
  }
  static std::string text(const json::Value& v, const char* key) {
    const std::string* s = v.get_string(key);
    return s ? *s : "<none>";
  }
  void stop_models(test::LineProcess& tool) {
    (void)tool.ask(R"({"id":9,"cmd":"local_model_force_stop","args":{"modelFile":")" + model + R"("}})", 30000);
  }
  test::TempDir dir;
  test::ScopedEnv env;
  std::string model;
  std::string last;
};

TEST_F(TaskRun, TheScriptedModelReadsTheFileAndAnswers) {
  script(R"({"content":null,"tool_calls":[{"id":"call_1","name":"read_file","arguments":"{\"path\":\"src/app.js\"}"}],"finish_reason":"tool_calls"},)"
         R"({"content":"La fonction total soustrait au lieu d’additionner."})");
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const auto r = evaluate(tool, request(" r1 "));
  stop_models(tool);
  const std::size_t at = last.find(R"("value":{)");
  ASSERT_NE(at, std::string::npos) << last;
  EXPECT_EQ(text(r, "request_id"), "r1");
  EXPECT_EQ(text(r, "task_id"), "task-r1");
  EXPECT_EQ(text(r, "model"), model);
  EXPECT_EQ(text(r, "stopped"), "completed") << last;
  EXPECT_EQ(text(r, "native_answer"), "La fonction total soustrait au lieu d’additionner.");
  EXPECT_EQ(text(r, "state"), "READY");
  const json::Value* traces = r.get("tool_traces");
  ASSERT_TRUE(traces && traces->is_array() && traces->as_array().size() == 1) << last;
  EXPECT_EQ(text(traces->as_array()[0], "tool"), "read_file");
  EXPECT_EQ(text(traces->as_array()[0], "status"), "ok");
  EXPECT_EQ(text(traces->as_array()[0], "request_id"), "r1");
  const json::Value* context = r.get("agent_context");
  ASSERT_TRUE(context && context->is_object());
  EXPECT_EQ(context->get("context_limit")->as_number().u64(), 16384u) << last;
  const json::Value* activities = r.get("activities");
  ASSERT_TRUE(activities && activities->is_array() && !activities->as_array().empty()) << last;
  EXPECT_EQ(text(activities->as_array().back(), "kind"), "task.completed");
  for (const auto& event : activities->as_array()) EXPECT_EQ(text(event, "request_id"), "r1");
  // Five probe turns, then the task's two.
  EXPECT_EQ(recorded_chats().size(), 7u);
}

// The script reads src/app.js, then proposes a patch: the candidate is kept
// for review, nothing is written.
TEST_F(TaskRun, TheScriptedModelReadsThenProposesAPatch) {
  script(R"({"content":null,"tool_calls":[{"id":"call_1","name":"read_file","arguments":"{\"path\":\"src/app.js\"}"}],"finish_reason":"tool_calls"},)"
         R"({"content":null,"tool_calls":[{"id":"call_2","name":"propose_patch","arguments":"{\"edits\":[{\"path\":\"src/app.js\",\"operation\":\"modify\",\"rationale\":\"additionner\",\"replacements\":[{\"old_text\":\"return a - b;\",\"new_text\":\"return a + b;\"}]}]}"}],"finish_reason":"tool_calls"},)"
         R"({"content":"La correction est proposée : total additionne ses deux termes."})");
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const auto r = evaluate(tool, request(" r1 "));
  stop_models(tool);
  EXPECT_EQ(text(r, "request_id"), "r1");
  EXPECT_EQ(text(r, "stopped"), "candidate") << last;
  EXPECT_EQ(text(r, "candidate_state"), "CANDIDATE_VALID");
  EXPECT_EQ(text(r, "state"), "READY");
  EXPECT_EQ(text(r, "reason"), "candidate");
  const json::Value* files = r.get("candidate_files");
  ASSERT_TRUE(files && files->is_array() && files->as_array().size() == 1) << last;
  EXPECT_EQ(text(files->as_array()[0], "path"), "src/app.js");
  EXPECT_EQ(text(files->as_array()[0], "operation"), "modify");
  const json::Value* set = r.get("change_set");
  ASSERT_TRUE(set && set->is_object()) << last;
  EXPECT_EQ(text(*set, "request_id"), "r1");
  EXPECT_EQ(set->get("cycle")->as_number().u64(), 0u);
  EXPECT_FALSE(set->get("applied")->as_bool());
  ASSERT_EQ(set->get("files")->as_array().size(), 1u);
  EXPECT_EQ(text(set->get("files")->as_array()[0], "disposition"), "retained");
  const json::Value* activities = r.get("activities");
  ASSERT_TRUE(activities && activities->is_array() && !activities->as_array().empty());
  EXPECT_EQ(text(activities->as_array().back(), "kind"), "task.completed");
  for (const auto& event : activities->as_array()) EXPECT_EQ(text(event, "request_id"), "r1");
  // The candidate ends the task: the answer turn is never asked for.
  EXPECT_EQ(recorded_chats().size(), 5u + 2u);
  // Nothing is written before the user applies it.
  EXPECT_EQ(test::read_file(dir / "ws" / "src" / "app.js"), "function total(a, b) {\n  return a - b;\n}\n");
}

// A forced turn that the model answers without the tool fails the probe:
// the task is not run and the failure text stands in for the answer.
TEST_F(TaskRun, AForcedTurnAnsweredWithoutTheToolIsAPreflightFailure) {
  test::write_file(dir / "runtime" / "bin" / "script.json",
                   R"([{"content":"OK"},{"content":"Je préfère répondre en texte."},{"content":"Toujours pas."},)"
                   R"({"content":"done"},{"content":"Red."}])");
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.running());
  const auto r = evaluate(tool, request("r2"));
  stop_models(tool);
  EXPECT_EQ(text(r, "tool_activity"), "MODEL_PREFLIGHT") << last;
  EXPECT_EQ(text(r, "stopped"), "model_preflight");
  EXPECT_EQ(text(r, "model"), model);
  EXPECT_FALSE(text(r, "native_answer").empty());
  EXPECT_EQ(text(r, "state"), "BLOCKED");
  const json::Value* traces = r.get("tool_traces");
  ASSERT_TRUE(traces && traces->is_array());
  EXPECT_TRUE(traces->as_array().empty());
  // The probe reached the server: the plain turn, then the forced one.
  EXPECT_GE(recorded_chats().size(), 2u) << text(r, "native_answer");
}

}  // namespace
}  // namespace mvd
