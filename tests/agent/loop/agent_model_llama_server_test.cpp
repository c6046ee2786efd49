// One agent model turn against a real llama-server serving the generated
// tiny model, through the role chat dispatch and the OpenAI-compatible
// client: the server accepts the request with the six read tools (HTTP 200,
// so its chat template takes tools), reports the prompt it measured, and the
// tiny model's endless favoured word ends the turn at the output limit.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/loop/agent_model_turn.hpp"
#include "agent/tasks/task_activity.hpp"
#include "agent/tools/tool_catalogue.hpp"
#include "records/json/writer.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/server_args.hpp"
#include "support/dev_dependency.hpp"
#include "support/gguf_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

// Launches a llama-server process on a generated model, sends it one agent turn through
// run_model_turn and checks what the turn wrote back. The setup picks a port, starts the server,
// polls it until it is ready and then writes a runtime selection file naming that port; the turn
// finds the server through this file and the environment, not through an argument. Results come
// back in the test's own locals, which the view passed to the turn refers to.
OllamaMessage msg(std::string role, std::string content) {
  OllamaMessage m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

using namespace std::chrono_literals;

// The read tools of the agent mode, as a task offers them.
const std::vector<std::string> kReadTools{"list_workspace", "search_files", "find_text",
                                          "read_file",      "read_range",   "inspect_project"};

class AgentModelLlamaServer : public ::testing::Test {
 protected:
  // The same figure is used for the model file and for the window given to the turn, and it is
  // repeated as the text "32768" in the server's arguments. Change them together.
  static constexpr std::uint32_t kContext = 32768;

  void SetUp() override {
    const char* server = std::getenv("MVD_LLAMA_SERVER");
    // The tests run left to right, so the path check is never handed a null pointer. An empty
    // value counts as unset.
    if (!server || !*server || !std::filesystem::exists(server))
      MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";
    test::TinyModelSpec spec;
    spec.context_length = kContext;
    const auto model = test::write_tiny_llama_gguf(dir.path() / "tiny.gguf", spec);
    auto port = free_loopback_port();
    ASSERT_TRUE(port.ok()) << port.message();
    port_ = *port;
    // The program's own base arguments of a server; the chat template must
    // stay on, since a request with tools fails without it.
    std::vector<std::string> args = build_server_args(model.string(), port_);
    // Checks the premise early: if the base arguments ever switched the template off, the failure
    // would show here and not as a refused request later.
    ASSERT_EQ(std::find(args.begin(), args.end(), "--no-jinja"), args.end());
    // The program path goes in front because the first entry of the list is the command to run.
    args.insert(args.begin(), server);
    // One slot leaves the whole context to the single request, as llama-server divides it between
    // slots. Zero GPU layers keeps the model on the CPU, so the test needs no graphics card.
    for (const char* more : {"-c", "32768", "-np", "1", "-t", "2", "-ngl", "0"}) args.emplace_back(more);
    server_ = std::make_unique<test::ServerGroup>(args, dir.path() / "server.log");
    ASSERT_TRUE(server_->started());
    // Loading takes time, and /health answers 200 only once the model is ready. The steady clock
    // keeps the two-minute limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    httplib::Client probe("127.0.0.1", port_);
    // Short timeouts stop one hanging probe from using up the whole wait.
    probe.set_connection_timeout(1, 0);
    probe.set_read_timeout(2, 0);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      if (auto r = probe.Get("/health"); r && r->status == 200) {
        ready = true;
      } else {
        // A server that has exited will not become ready, so the test stops at once and shows its
        // log instead of polling until the deadline.
        ASSERT_TRUE(server_->alive()) << test::read_file(dir.path() / "server.log");
        std::this_thread::sleep_for(100ms);
      }
    }
    ASSERT_TRUE(ready) << "llama-server never became ready\n" << test::read_file(dir.path() / "server.log");

    // Sends data lookups to the temporary directory and removes the variables naming other
    // settings files, so that the settings of the machine running the test do not steer the turn.
    env.set("MVD_DATA_DIR", (dir.path() / "data").string())
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_PRIVACY_FILE")
        .unset("MVD_MODEL_RESIDENCY_FILE");
    std::filesystem::create_directories(dir.path() / "data");
    // The agent role's model id matches the model named in the test's input, and the address
    // carries the port chosen above.
    test::write_file(dir.path() / "data" / "runtime-selection.json",
                     R"({"runtime_id":"openai-compatible","base_url":"http://127.0.0.1:)" + std::to_string(port_) +
                         R"(","agent_role":{"runtime_id":"openai-compatible","model_id":"tiny"}})");
  }
  void TearDown() override {
    // The pointer is null when the setup ended before the launch, because GoogleTest runs the
    // teardown even after a skipped or failed setup.
    if (server_) {
      EXPECT_TRUE(server_->stop());
    }
  }

  // Members are destroyed in reverse order, so the server object goes first, before the directory
  // object that holds its model and log. Keep server_ declared after dir.
  test::TempDir dir;
  test::ScopedEnv env;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ServerGroup> server_;
};

TEST_F(AgentModelLlamaServer, AcceptsTheToolsMeasuresThePromptAndStopsAtTheOutputLimit) {
  NativeLoopInput input;
  input.request_id = "smoke-1";
  input.task_id = "smoke-task";
  input.model = "tiny";
  input.user_input = "Explique src/app.js.";
  input.control = std::make_shared<TaskControl>();
  input.work_effort = 0;
  GenerationSettings settings{"", 0};
  const json::Value tools = tool_definitions(kReadTools);
  // An estimate made from the JSON of the six tool definitions, passed to the turn beside the
  // tools themselves.
  const std::uint32_t tool_tokens = estimate_json_tokens(tools);
  const AgentWindow window{"measured", kContext, true};
  AgentMessages messages;
  // Exactly two messages are pushed, matching the prompt_message_count of 2 given to the turn.
  messages.push_back(msg("system", "You are MVD Native. Mode: agent."));
  messages.push_back(msg("user", input.user_input));
  AgentContextUsage usage;
  LoopBudget budget = LoopBudget::start(0, false);
  ModelReply reply;
  // Starts as "completed" with an empty answer, so the "generation_limit" and the text expected
  // below can only have been written by the turn.
  std::string status = "completed", answer;
  std::uint32_t repeated = 0;
  bool new_call = false, turn_stop = false;
  std::vector<ToolTrace> traces;
  json::Value turn_tools;
  std::vector<OllamaMessage> dependency_messages;

  const ModelTurn outcome = run_model_turn(ModelTurnView{.input = input,
                                                         .settings = settings,
                                                         .window = window,
                                                         .prompt_message_count = 2,
                                                         .tools_json = tools,
                                                         .tool_tokens = tool_tokens,
                                                         .messages = messages,
                                                         .context_usage = usage,
                                                         .budget = budget,
                                                         .reply = reply,
                                                         .status = status,
                                                         .answer = answer,
                                                         .repeated_calls = repeated,
                                                         .new_call_this_turn = new_call,
                                                         .turn_stop = turn_stop,
                                                         .traces = traces,
                                                         .turn_tools_json = turn_tools,
                                                         .dependency_usage_messages = dependency_messages,
                                                         .model_context = ModelContext{kContext, 0}});
  // The server answered (HTTP 200): with --no-jinja a request with tools is refused.
  ASSERT_FALSE(reply.response.is_null()) << status << ": " << answer << "\n"
                                         << test::read_file(dir.path() / "server.log");
  EXPECT_EQ(outcome, ModelTurn::ended);
  // The runtime's own reason, "length", is kept in the reply, while the turn's status translates
  // it to "generation_limit".
  EXPECT_EQ(status, "generation_limit") << json::to_compact(reply.response);
  EXPECT_EQ(reply.finish_reason, "length");
  // Effort 0: the answer is capped at 2048 tokens, all of them the favoured word.
  EXPECT_EQ(reply.response.get("mvd_request_max_tokens")->as_number().u64(), 2048u);
  // A cut answer opens with this warning and a blank line, followed by the partial text; the
  // search for the repeated word shows that the model's output was kept.
  const std::string prefix = "La génération a été coupée avant la fin. Le texte suivant est incomplet.\n\n";
  EXPECT_EQ(answer.rfind(prefix, 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("bonjour bonjour"), std::string::npos) << answer.substr(0, 200);

  // The prompt the runtime measured (this tokenizer spends about a token a
  // byte of the messages), and its note.
  EXPECT_GT(reply.last_prompt_tokens, (messages[0].content.size() + messages[1].content.size()) / 2);
  // Equal to the cap that was sent, so the model did not stop by itself before the limit.
  EXPECT_EQ(reply.last_completion_tokens, 2048u);
  // The usage takes over the runtime's own count. The later check that the note lacks
  // "partiellement estimé" confirms that no estimate was mixed in.
  EXPECT_EQ(usage.prompt_tokens, reply.last_prompt_tokens);
  EXPECT_NE(usage.note.find("Prompt mesuré par le runtime : " + std::to_string(reply.last_prompt_tokens) + " jetons."),
            std::string::npos)
      << usage.note;
  EXPECT_NE(usage.note.find(" Runtime : max_tokens_sent=2048;finish_reason=length;completion_tokens_reported=2048."),
            std::string::npos)
      << usage.note;
  EXPECT_EQ(usage.note.find("partiellement estimé"), std::string::npos) << usage.note;
  std::vector<std::string> kinds;
  // Activity is looked up by request id, not task id. The kinds are compared as a list, so an
  // extra, missing or reordered event fails the test.
  for (const auto& e : task_activity(input.request_id)) kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"model.request_started", "model.response_received",
                                             "model.output_budget"}));
}

}  // namespace
}  // namespace mvd
