// The capability probe of a local model against the real llama-server and
// the tiny model: a request whose server crashed under it goes once more to
// a new server; a stop during the probe, through mvd-ipc, is named and
// leaves no verdict; probes and questions in a row, as the page sends them,
// all get answers from one server; a damaged model file is said in French
// with the server's words as details.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "models/capability/capability_probe.hpp"
#include "models/capability/probe_transport.hpp"
#include "app/message_catalog.hpp"
#include "hardware/placement_store.hpp"
#include "models/capability/capability_cache.hpp"
#include "runtime/busy_chat_fixture.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"

namespace mvd {
namespace {

using namespace std::chrono_literals;

using ProbeServerEnd = test::BusyLocalChat;

TEST_F(ProbeServerEnd, AProbeRequestWhoseServerCrashedGoesToANewServer) {
  auto first = launch();
  ASSERT_TRUE(first.ok()) << first.message();
  const auto crashed = server_of(model);
  ASSERT_TRUE(crashed);
  std::atomic<bool> done{false};
  Result<json::Value> answer = Error("not run");
  ExchangeFailure failure = ExchangeFailure::answered;
  std::thread probe([&] {
    // A closing turn: its 768 tokens keep the tiny model talking, inside
    // the local runtime's longer time limit.
    answer = probe_chat_request(local_view(), model, "front",
                                {{"user", "Reply with the single word done.", std::nullopt, std::nullopt, std::nullopt}},
                                std::nullopt, std::nullopt, true, nullptr, &failure);
    done = true;
  });
  const bool caught = generating(model, done) && !done;
  ::kill(static_cast<pid_t>(crashed->first), SIGKILL);
  probe.join();
  ASSERT_TRUE(caught) << "the answer came before the crash";
  ASSERT_TRUE(answer.ok()) << answer.message();
  EXPECT_EQ(failure, ExchangeFailure::answered);
  const auto now = server_of(model);
  ASSERT_TRUE(now);
  EXPECT_NE(now->first, crashed->first);
  EXPECT_EQ(test::count_lines_with(startup_log(), " launched "), 2u) << startup_log();
}

// What the page's "Tester le modèle" gets when the model is stopped while
// the probe's first turn is generating: the stop named, and no verdict.
TEST_F(ProbeServerEnd, AStopDuringTheProbeThroughTheToolIsNamedAndRecordsNothing) {
  test::LineProcess tool({MVD_IPC_TOOL});
  ASSERT_TRUE(tool.send(R"({"id":1,"cmd":"model_capability_probe","args":{"role":"front"}})"));
  // The server the probe started, from its start line, caught generating.
  const auto port_started = [&]() -> std::uint16_t {
    const std::string log = startup_log();
    const auto at = log.find(" launched pid=");
    const auto port = at == std::string::npos ? std::string::npos : log.find(" port=", at);
    return port == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(log.substr(port + 6)));
  };
  bool busy = false;
  for (const auto until = std::chrono::steady_clock::now() + 120s; !busy && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    const std::uint16_t port = port_started();
    busy = port != 0 && probe_slots(port).state == SlotsState::Busy;
  }
  ASSERT_TRUE(busy) << startup_log();
  ASSERT_TRUE(tool.send(R"({"id":2,"cmd":"local_model_stop","args":{"modelFile":")" + model + R"("}})"));
  std::string probed;
  for (int n = 0; n < 2 && probed.empty(); ++n) {
    const std::string line = tool.read_line(120000).value_or("");
    if (line.starts_with(R"({"id":1,)")) probed = line;
  }
  EXPECT_EQ(probed, R"({"id":1,"ok":false,"error":")" + i18n_translate("local.stopped_during_request") + R"("})");
  EXPECT_FALSE(std::filesystem::exists(*model_capability_cache_path()));
}

// The page's first steps, many times over against one server while its
// slots are read as the live cards read them: a probe, then a question.
TEST_F(ProbeServerEnd, ProbesAndQuestionsInARowAllGetAnswers) {
  test::TinyModelSpec spec;
  spec.end_logit_gap = test::kEndingLogitGap;
  spec.context_length = 32768;
  model = test::write_tiny_llama_gguf(data / "models" / "ending.gguf", spec).string();
  // The byte vocabulary spends a token a character: the tool turns need room.
  InstanceRecord planned = record("inst-1", {"front"});
  planned.context_tokens = 16384;
  ASSERT_TRUE(save_instance_records({planned}).ok());
  test::write_file(data / "runtime-selection.json",
                   R"({"runtime_id":"mvd-local-gguf","front_role":{"runtime_id":"mvd-local-gguf","model_id":")" +
                       model + R"("}})");
  std::atomic<bool> reading{true};
  std::thread cards([&] {
    while (reading) {
      if (const auto server = server_of(model)) (void)probe_slots(server->second);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto cache = data / "capability-cache.json";
  std::vector<std::string> failures;
  for (int round = 0; round < 4; ++round) {
    auto probed = run_capability_probe(cache, model, "front", local_view(), nullptr);
    if (!probed.ok()) failures.push_back("probe " + std::to_string(round) + ": " + probed.message());
    RuntimeChatRequest question = test::long_question(model);
    question.max_output_tokens = 64;
    question.temperature = 0.7f;
    auto answer = runtime_chat_for_role(question, "front", nullptr);
    if (!answer.ok()) failures.push_back("question " + std::to_string(round) + ": " + answer.message());
  }
  reading = false;
  cards.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(test::count_lines_with(startup_log(), " launched "), 1u) << startup_log();
}

// A front model whose file was cut short: the probe says in French that
// the file could not be loaded, with the server's own words as details.
TEST_F(ProbeServerEnd, ADamagedModelFileIsSaidInFrenchWithTheServersWordsAsDetails) {
  const std::string bytes = test::read_file(model);
  test::write_file(model, bytes.substr(0, bytes.size() * 2 / 3));
  test::LineProcess tool({MVD_IPC_TOOL});
  auto answer = json::parse(
      tool.ask(R"({"id":1,"cmd":"model_capability_probe","args":{"role":"front"}})", 90000).value_or("{}"));
  ASSERT_TRUE(answer.ok());
  const auto* error = answer->get_string("error");
  ASSERT_NE(error, nullptr) << codec::to_compact(*answer);
  EXPECT_TRUE(error->starts_with("Le fichier du modèle n’a pas pu être chargé : il est peut-être endommagé ou "
                                 "incomplet. Télécharge-le à nouveau ou choisis un autre modèle.\nDétails techniques : "))
      << *error;
  EXPECT_NE(error->find("failed to load model"), std::string::npos) << *error;
}

// "Tester le modèle" of the Agent role, through mvd-ipc, on the real
// llama-server: the scripted model passes as a coding agent, and the tiny
// model that only ever talks is told apart (it makes no tool call).
TEST_F(ProbeServerEnd, TheScriptedModelPassesAsACodingAgentAndTheTinyOneDoesNot) {
  const std::string scripted = test::write_scripted_llama_gguf(data / "models" / "agent.gguf").string();
  struct Case {
    std::string model;
    bool agent;
    std::string reason;
  };
  for (const Case& c : {Case{scripted, true, ""}, Case{model, false, "FORCED_TOOL_CHOICE_UNAVAILABLE"}}) {
    SCOPED_TRACE(c.model);
    test::write_file(data / "runtime-selection.json",
                     R"({"runtime_id":"mvd-local-gguf","agent_role":{"runtime_id":"mvd-local-gguf","model_id":")" +
                         c.model + R"("}})");
    test::LineProcess tool({MVD_IPC_TOOL});
    auto answer = json::parse(
        tool.ask(R"({"id":1,"cmd":"model_capability_probe","args":{"role":"agent"}})", 240000).value_or("{}"));
    ASSERT_TRUE(answer.ok());
    const json::Value* state = answer->get("value");
    ASSERT_NE(state, nullptr) << codec::to_compact(*answer) << startup_log();
    const auto flag = [&](const char* key) {
      const json::Value* v = state->get(key);
      return v != nullptr && v->is_bool() && v->as_bool();
    };
    EXPECT_EQ(flag("usable_as_coding_agent"), c.agent) << codec::to_compact(*state);
    EXPECT_TRUE(flag("usable_as_front")) << codec::to_compact(*state);
    EXPECT_EQ(flag("tools"), c.agent) << codec::to_compact(*state);
    EXPECT_FALSE(flag("vision"));
    EXPECT_EQ(*state->get_string("reason"), c.reason) << codec::to_compact(*state);
    EXPECT_EQ(*state->get_string("state"), "ready");
    // The tool's server goes with it.
    (void)tool.ask(R"({"id":2,"cmd":"local_model_stop","args":{"modelFile":")" + c.model + R"("}})", 60000);
  }
}

// Texts other than a load failure pass unchanged.
TEST(ProbeStartFailureText, KeepsEveryOtherFailureAsItIs) {
  for (const std::string text : {"Le processus local s'est arrêté avant d'être prêt.",
                                 "Le processus local s'est arrêté avant d'être prêt.\nDétails techniques : E ggml: fatal error in backend",
                                 "Le runtime local n’a pas répondu à temps.", "Fichier GGUF introuvable."})
    EXPECT_EQ(probe_start_failure_text(text), text);
}

}  // namespace
}  // namespace mvd
