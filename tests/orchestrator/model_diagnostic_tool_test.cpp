// The model diagnostic through the mvd-ipc tool, run in a PID namespace of
// its own so that its scans and kills see only this test's processes (the
// machine is shared): a blank path, and a whole run on the real server with
// the tiny model whose notice, record and KV-cache proposal come back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "records/json/parse.hpp"
#include "runtime/launch_fixture.hpp"
#include "support/dev_dependency.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

class ModelDiagnosticTool : public test::LaunchTest {
 protected:
  void TearDown() override {
    tool.reset();
    test::LaunchTest::TearDown();
  }
  std::string ask(const std::string& cmd, const std::string& args, int timeout_ms) {
    if (!tool) {
      std::vector<std::string> argv{"/usr/bin/unshare", "--pid", "--fork", "--mount-proc"};
      if (::geteuid() != 0) argv.push_back("--map-root-user");
      argv.push_back(MVD_IPC_TOOL);
      tool = std::make_unique<test::LineProcess>(argv);
    }
    return tool->ask(R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}", timeout_ms).value_or("<no answer>");
  }
  std::unique_ptr<test::LineProcess> tool;
};

TEST_F(ModelDiagnosticTool, ABlankPathIsRefused) {
  EXPECT_EQ(ask("model_diagnostic_start", R"({"modelFile":"  "})", 60000), R"({"id":1,"ok":false,"error":"benchmark"})");
  const std::string status = ask("model_calibration_status", R"({"modelFile":""})", 60000);
  EXPECT_EQ(status.find(R"("phase":"prep")"), std::string::npos) << status;
}

TEST_F(ModelDiagnosticTool, AnIdleMachineIsCalibratedWithTheKvTrial) {
  const char* server = std::getenv("MVD_LLAMA_SERVER");
  if (!server || !*server || !fs::exists(server)) MVD_SKIP_FOR_DEV_DEPENDENCY() << kNoRealServer;
  // Two threads: the machine is shared, and the tool has no launch
  // arguments of its own.
  const fs::path runtime = data / "real-runtime";
  test::RuntimePackage package(runtime);
  package.main_executable("llama-server", std::string("#!/bin/sh\nexec '") + server + "' \"$@\" --threads 2\n");
  package.write_manifest();
  env.set("MVD_MANAGED_RUNTIME_DIR", runtime.string());
  test::TinyModelSpec spec;
  spec.favoured_word = "21";
  spec.heads = 2;
  model = test::write_tiny_llama_gguf(data / "models" / "tiny-kv.gguf", spec).string();

  const std::string answer = ask("model_diagnostic_start", R"({"modelFile":")" + model + R"("})", 280000);
  ASSERT_NE(answer.find(R"("ok":true)"), std::string::npos) << answer;
  auto doc = json::parse(answer);
  ASSERT_TRUE(doc.ok()) << answer;
  const json::Value* record = doc->get("value");
  ASSERT_NE(record, nullptr) << answer;
  const json::Value* tiers = record->get("tiers");
  ASSERT_TRUE(tiers && tiers->is_array() && !tiers->as_array().empty()) << answer;
  const std::string* proposal = record->get_string("proposal");
  ASSERT_NE(proposal, nullptr) << answer;
  // The trial ran with the three-hour budget and measured something.
  EXPECT_TRUE(std::regex_match(*proposal, std::regex("(Essai non appliqué\\.|Cache KV q8_0 sans gain utile) .*"))) << *proposal;

  const std::string status = ask("model_calibration_status", R"({"modelFile":")" + model + R"("})", 60000);
  auto s = json::parse(status);
  ASSERT_TRUE(s.ok()) << status;
  const json::Value* result = s->get("value");
  ASSERT_NE(result, nullptr) << status;
  const std::string* detail = result->get_string("detail");
  ASSERT_NE(detail, nullptr) << status;
  EXPECT_TRUE(std::regex_match(*detail, std::regex("✓ llama-server arrêté\n✓ VRAM libérée\n✓ RAM stabilisée\nRAM libre [0-9]+\n.*")))
      << *detail;
  EXPECT_EQ(*result->get_string("phase"), "done") << status;
}

}  // namespace
}  // namespace mvd
