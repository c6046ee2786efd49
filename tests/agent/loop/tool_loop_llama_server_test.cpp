// The tool loop against a real llama-server serving the generated tiny
// model, bound as the agent's OpenAI-compatible endpoint: the server takes
// the loop's request with its tools (HTTP 200), the runtime's prompt count
// becomes the measured-prompt note, and the tiny model, which repeats its
// favoured word, runs into the output limit.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "agent/loop/tool_loop.hpp"
#include "agent/tasks/task_registry.hpp"
#include "app/data_dir.hpp"
#include "models/context/role_context_table.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/loopback_probes.hpp"
#include "support/dev_dependency.hpp"
#include "support/gguf_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/server_group.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

// The tokenizer spends about one token per byte, and the loop's system text
// and tools alone pass 2048: the server is given the model's full window.
constexpr int kContext = 32768;

class ToolLoopLlamaServer : public ::testing::Test {
 protected:
  ToolLoopLlamaServer() : data_override_(data.path()) {}

  void SetUp() override {
    const char* server = std::getenv("MVD_LLAMA_SERVER");
    if (!server || !*server || !std::filesystem::exists(server))
      MVD_SKIP_FOR_DEV_DEPENDENCY() << "MVD_LLAMA_SERVER is not set to a llama-server binary (./dev test builds and sets it)";
    test::TinyModelSpec spec;
    spec.context_length = kContext;
    const auto model = test::write_tiny_llama_gguf(dir / "tiny.gguf", spec);
    auto port = free_loopback_port();
    ASSERT_TRUE(port.ok()) << port.message();
    port_ = *port;
    // No --no-jinja: with it the server refuses any request carrying tools.
    server_ = std::make_unique<test::ServerGroup>(
        std::vector<std::string>{server, "-m", model.string(), "--host", "127.0.0.1", "--port", std::to_string(port_),
                                 "-c", std::to_string(kContext), "-np", "1", "-t", "2", "-ngl", "0"},
        dir / "server.log");
    ASSERT_TRUE(server_->started());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    httplib::Client probe("127.0.0.1", port_);
    probe.set_connection_timeout(1, 0);
    probe.set_read_timeout(2, 0);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
      if (auto r = probe.Get("/health"); r && r->status == 200) ready = true;
      else std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(server_->alive()) << test::read_file(dir / "server.log");
    }
    ASSERT_TRUE(ready) << "llama-server never became ready\n" << test::read_file(dir / "server.log");

    env.set("MVD_DATA_DIR", data.path().string())
        .set("LOCALAPPDATA", (data / "localappdata").string())
        .set("MVD_CHECKPOINT_DIR", (data / "checkpoints").string())
        .set("MVD_MANAGED_RUNTIME_DIR", (data / "no-runtime").string())
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_PRIVACY_FILE")
        .unset("MVD_APPLY_SANDBOX");
    test::write_file(data / "runtime-selection.json",
                     R"({"runtime_id":"openai-compatible","base_url":"http://127.0.0.1:)" + std::to_string(port_) +
                         R"(","front_role":{"runtime_id":"openai-compatible","model_id":"tiny"},)"
                         R"("agent_role":{"runtime_id":"openai-compatible","model_id":"tiny"}})");
    record_active_context("tiny", kContext);
    work.write("src/app.js", "function main() {\n  return 1;\n}\n");
    work.write("src/util.js", "exports.u = 1;\n");
  }
  void TearDown() override {
    if (server_) EXPECT_TRUE(server_->stop());
  }

  test::TempDir dir;
  test::TempDir data;
  test::TempDir work;
  test::ScopedEnv env;
  std::uint16_t port_ = 0;
  std::unique_ptr<test::ServerGroup> server_;

 private:
  ScopedDataDirOverride data_override_;
};

TEST_F(ToolLoopLlamaServer, TheServerTakesTheLoopsRequestAndTheTinyModelRunsIntoItsOutputLimit) {
  NativeLoopInput in;
  in.request_id = "req-smoke";
  in.task_id = "t-smoke";
  in.workspace = work.path().string();
  in.model = "tiny";
  in.user_input = "Explique src/app.js en une phrase.";
  in.context_window = kContext;
  in.context_window_measured = true;
  in.work_effort = 0;  // the smallest answer cap with tools: 2048
  in.mode = 3;
  NativeTaskEnd end;
  {
    TaskRegistrationGuard task = register_evaluation_task(in.request_id, in.task_id);
    in.control = task.control();
    end = run_native_tool_loop(GenerationSettings{"", 0}, in);
  }
  // A refused request (HTTP 500 "tools param requires --jinja flag") would
  // end the task as a model error.
  EXPECT_EQ(end.status, "generation_limit") << end.answer << "\n" << test::read_file(dir / "server.log");
  EXPECT_TRUE(end.answer.starts_with("La génération a été coupée avant la fin. Le texte suivant est incomplet."))
      << end.answer;
  EXPECT_NE(end.answer.find("bonjour"), std::string::npos) << end.answer;
  EXPECT_NE(end.context_usage.note.find("Prompt mesuré par le runtime : "), std::string::npos)
      << end.context_usage.note;
  EXPECT_GT(end.last_prompt_tokens, 2048u);
  EXPECT_EQ(end.last_max_tokens, 2048u);
  EXPECT_EQ(end.turns_used, 1u);
  EXPECT_FALSE(model_in_use("tiny"));
}

}  // namespace
}  // namespace mvd
