// runtime_task_evaluate through the real dispatcher (mvd-ipc, one tool per
// test so the task registry lives across its calls): the refusals and the
// no-run paths answer the whole 33-key result, the registration never
// outlives an unprepared evaluation, and the waits before the loop (the
// Ollama listing, the capability check) are bounded and stoppable. Tests
// that reach the Ollama listing hold the "ollama-port" lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"
#include "records/json/pointer.hpp"
#include "support/line_process.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using test::PeerReply;

const std::vector<std::string> kResultKeys = {
    "request_id", "task_id", "state", "mode", "verification", "reason", "execution_performed", "ready_for_execution",
    "gate_state", "gate_reason", "prepared_execution", "guardrail", "agent_provider_id", "task_operation_state",
    "mutation_authority", "model", "tool_activity", "native_answer", "tool_traces", "cancellation", "candidate_state",
    "candidate_files", "change_set", "activities", "validation", "authorization_required",
    "structural_authorization_required", "applied_change_sets", "validation_history", "autonomy", "agent_context",
    "stopped", "applied_effort", "proposal_note"};

// The member names of the object that starts at text[at], in text order.
std::vector<std::string> object_keys(const std::string& text, std::size_t at) {
  std::vector<std::string> keys;
  int depth = 0;
  bool expect_key = false;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      std::size_t j = i + 1;
      std::string s;
      while (j < text.size() && text[j] != '"') {
        if (text[j] == '\\') ++j;
        s += text[j++];
      }
      if (depth == 1 && expect_key) keys.push_back(s);
      expect_key = false;
      i = j;
    } else if (c == '{' || c == '[') {
      ++depth;
      expect_key = depth == 1;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) break;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    }
  }
  return keys;
}

class TaskEvaluation : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string());
    env.set("LOCALAPPDATA", (dir / "lad").string());
    env.set("MVD_RUNTIME_SELECTION_FILE", (dir / "selection.json").string());
    fs::create_directories(dir / "ws");
    tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
  }
  std::string call(const std::string& cmd, const std::string& args, int timeout_ms = 60000) {
    const std::string id = std::to_string(++next_id);
    return tool->ask(R"({"id":)" + id + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}", timeout_ms)
        .value_or("<no answer>");
  }
  // The answer's value; the raw line stays in `last`.
  json::Value value(const std::string& line) {
    last = line;
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.ok() && parsed->get("ok") && parsed->get("ok")->as_bool()) << line;
    const json::Value* v = parsed.ok() ? parsed->get("value") : nullptr;
    return v ? *v : json::Value();
  }
  json::Value evaluate(const std::string& request) {
    return value(call("runtime_task_evaluate", R"({"request":)" + request + "}"));
  }
  std::string request(const std::string& id, const std::string& mode, const std::string& workspace,
                      const std::string& extra = "") const {
    return R"({"request_id":")" + id + R"(","user_input":"Corrige src/app.js","mode":")" + mode +
           R"(","workspace":)" + workspace + extra + "}";
  }
  std::string ws() const { return "\"" + (dir / "ws").string() + "\""; }
  std::string pause_state(const std::string& id) { return call("runtime_task_pause_state", R"({"requestId":")" + id + R"("})"); }
  static std::string text(const json::Value& v, const char* key) {
    const std::string* s = v.get_string(key);
    return s ? *s : "<none>";
  }
  void expect_all_keys() const {
    const std::size_t at = last.find(R"("value":{)");
    ASSERT_NE(at, std::string::npos) << last;
    EXPECT_EQ(object_keys(last, at + 8), kResultKeys);
  }
  void choose_provider(const std::string& id) {
    test::write_file(dir / "lad" / "Mirvalde" / "agent-provider.json", R"({"provider_id":")" + id + R"("})");
  }
  void agent_on_ollama(const std::string& model) {
    test::write_file(dir / "selection.json",
                     R"({"runtime_id":"ollama","agent_role":{"runtime_id":"ollama","model_id":")" + model +
                         R"("},"front_role":{"runtime_id":"ollama","model_id":"front-m"}})");
  }
  test::TempDir dir;
  test::ScopedEnv env;
  std::unique_ptr<test::LineProcess> tool;
  std::string last;
  int next_id = 0;
};

const std::string kOllamaCoding = "qwen3.6:35b-a3b-coding";
const std::string kNotListed = "ConfigNotFound";

TEST_F(TaskEvaluation, ReviewIsNoModeAndNothingStaysRegistered) {
  EXPECT_EQ(call("runtime_task_evaluate", R"({"request":)" + request(" r1 ", " Review ", "null") + "}"),
            R"({"id":1,"ok":false,"error":"Unsupported interaction mode: review"})");
  EXPECT_EQ(pause_state("r1"), R"({"id":2,"ok":true,"value":"none"})");
  // A request that does not decode fails before anything runs.
  const std::string bad = call("runtime_task_evaluate", R"({"request":{"request_id":"r1","mode":"agent"}})");
  EXPECT_NE(bad.find("missing field `user_input`"), std::string::npos) << bad;
  EXPECT_NE(bad.find("runtime_task_evaluate"), std::string::npos) << bad;
}

TEST_F(TaskEvaluation, AnUnknownProviderAnswersTheWholeRefusal) {
  choose_provider("foo");
  const auto r = evaluate(request(" r1 ", "agent", ws(), R"(,"work_effort":"Rapide")"));
  expect_all_keys();
  EXPECT_EQ(text(r, "request_id"), " r1 ");
  EXPECT_EQ(text(r, "task_id"), "task-r1");
  EXPECT_EQ(text(r, "state"), "UNAVAILABLE");
  EXPECT_EQ(text(r, "verification"), "UNAVAILABLE");
  EXPECT_EQ(text(r, "reason"), "unknown agent provider foo");
  EXPECT_EQ(text(r, "gate_reason"), "unknown agent provider foo");
  EXPECT_EQ(text(r, "mutation_authority"), "required");
  EXPECT_EQ(text(r, "stopped"), "not-started");
  EXPECT_EQ(text(r, "applied_effort"), "fast");
  EXPECT_EQ(pause_state("r1"), R"({"id":2,"ok":true,"value":"none"})");

  // In a read-only mode the refusal needs no authority.
  const auto ask = evaluate(request("r2", "ask", ws(), R"(,"task_id":" t2 ")"));
  EXPECT_EQ(text(ask, "mode"), "ASK");
  EXPECT_EQ(text(ask, "mutation_authority"), "none");
  EXPECT_EQ(text(ask, "task_id"), "t2");
  EXPECT_EQ(text(ask, "applied_effort"), "balanced");
}

TEST_F(TaskEvaluation, AnUnreadableProviderSettingIsUnavailable) {
  test::write_file(dir / "lad" / "Mirvalde" / "agent-provider.json", "{oops");
  const auto r = evaluate(request("r1", "plan", ws()));
  expect_all_keys();
  EXPECT_EQ(text(r, "state"), "UNAVAILABLE");
  EXPECT_EQ(text(r, "reason").rfind("agent provider setting is invalid: ", 0), 0u) << text(r, "reason");
  EXPECT_EQ(text(r, "mode"), "PLAN");
}

// Reaches the Ollama listing: holds the "ollama-port" lock.
TEST_F(TaskEvaluation, MultitaskAndABlankWorkspaceNeverRunTheLoop) {
  if (!test::ollama_port_silent()) GTEST_SKIP() << "127.0.0.1:11434 is taken";
  agent_on_ollama(kOllamaCoding);
  for (const auto& [mode, workspace] : std::vector<std::pair<std::string, std::string>>{
           {"multitask", ws()}, {"agent", R"("   ")"}, {"Agent", "null"}}) {
    const auto r = evaluate(request(" r1 ", mode, workspace));
    expect_all_keys();
    EXPECT_EQ(text(r, "request_id"), "r1") << mode;
    EXPECT_EQ(text(r, "task_id"), "task-r1");
    EXPECT_EQ(text(r, "agent_provider_id"), "mvd-native");
    EXPECT_EQ(text(r, "tool_activity"), "NONE") << mode << " " << workspace;
    EXPECT_EQ(text(r, "stopped"), "not-started");
    EXPECT_EQ(text(r, "cancellation"), "none");
    EXPECT_EQ(text(r, "model"), "");
    EXPECT_EQ(text(r, "autonomy"), "always_ask");
    EXPECT_NE(text(r, "state"), "READY") << last;
    EXPECT_NE(last.find(R"("change_set":null)"), std::string::npos);
  }
  EXPECT_EQ(pause_state("r1"), R"({"id":4,"ok":true,"value":"none"})");
}

// Reaches the Ollama listing: holds the "ollama-port" lock.
TEST_F(TaskEvaluation, APreparedEntryOutlivesTheEvaluationAndACancelFirstIsKept) {
  if (!test::ollama_port_silent()) GTEST_SKIP() << "127.0.0.1:11434 is taken";
  EXPECT_NE(call("runtime_task_prepare", R"({"requestId":"p1","taskId":"t1"})").find(R"("outcome":"running")"),
            std::string::npos);
  auto r = evaluate(request(" p1 ", "agent", R"("  ")"));
  EXPECT_EQ(text(r, "stopped"), "not-started");
  EXPECT_EQ(text(r, "task_id"), "task-p1");  // the evaluation's own task id
  EXPECT_EQ(pause_state("p1"), R"({"id":3,"ok":true,"value":"running"})");
  call("runtime_task_cancel", R"({"requestId":"p1"})");
  r = evaluate(request("p1", "agent", R"("  ")"));
  EXPECT_EQ(text(r, "stopped"), "cancelled");
  EXPECT_EQ(text(r, "cancellation"), "cancelled");
  call("runtime_task_finish", R"({"requestId":"p1"})");
  EXPECT_EQ(pause_state("p1"), R"({"id":7,"ok":true,"value":"none"})");
}

// Reaches the Ollama listing: holds the "ollama-port" lock.
TEST_F(TaskEvaluation, NothingListeningOnTheOllamaPortIsAnEmptyList) {
  if (!test::ollama_port_silent()) GTEST_SKIP() << "127.0.0.1:11434 is taken";
  agent_on_ollama(kOllamaCoding);
  const auto r = evaluate(request("r1", "agent", ws()));
  expect_all_keys();
  EXPECT_EQ(text(r, "tool_activity"), "NONE");
  EXPECT_EQ(text(r, "reason"), kNotListed);
  EXPECT_EQ(text(r, "gate_state"), "BLOCKED");
  EXPECT_EQ(text(r, "verification"), "FAILED");
  // A read-only mode opens the gate on the contract's READONLY answer; its
  // model, which nothing serves, then fails its preflight.
  const auto plan = evaluate(request("r2", "plan", ws()));
  EXPECT_EQ(text(plan, "tool_activity"), "MODEL_PREFLIGHT") << last;
  EXPECT_EQ(text(plan, "model"), kOllamaCoding);
  EXPECT_EQ(text(plan, "mutation_authority"), "none");
  EXPECT_EQ(text(plan, "gate_state"), "READONLY");
  EXPECT_EQ(text(plan, "gate_reason"), "mutation authority none");
}

// Reaches the Ollama listing: holds the "ollama-port" lock.
TEST_F(TaskEvaluation, AnUnreadableRuntimeSelectionIsTheAnswer) {
  if (!test::ollama_port_silent()) GTEST_SKIP() << "127.0.0.1:11434 is taken";
  const std::string corrupt = R"({"runtime_id":"ollama","agent_role":)";
  test::write_file(dir / "selection.json", corrupt);
  // Not "no model selected": the selection is there, it does not read.
  const auto plan = evaluate(request("r1", "plan", ws()));
  expect_all_keys();
  EXPECT_EQ(text(plan, "state"), "UNAVAILABLE") << last;
  // The quoted "Runtime indisponible", then which file does not read and that it is kept.
  EXPECT_EQ(text(plan, "reason"), "Runtime indisponible. Le choix des modèles et des services est endommagé. Il est "
                                  "conservé tel quel à sa place : " +
                                      (dir / "selection.json").string() + ". Rien n’y a été écrit.");
  EXPECT_EQ(text(plan, "tool_activity"), "NONE");
  EXPECT_EQ(text(plan, "task_id"), "task-r1");
  EXPECT_EQ(test::read_file(dir / "selection.json"), corrupt);

  // A folder where the file should be cannot be read either.
  fs::remove(dir / "selection.json");
  fs::create_directory(dir / "selection.json");
  const auto agent = evaluate(request("r2", "agent", ws()));
  expect_all_keys();
  EXPECT_EQ(text(agent, "state"), "UNAVAILABLE") << last;
  EXPECT_EQ(text(agent, "reason"), "Runtime indisponible. Le choix des modèles et des services n’a pas pu être lu : "
                                   "un dossier occupe sa place, " +
                                       (dir / "selection.json").string() + ". Il est laissé tel quel ; rien n’y a été écrit.");
  EXPECT_EQ(pause_state("r2"), R"({"id":3,"ok":true,"value":"none"})");
}

class OllamaTaskEvaluation : public TaskEvaluation {
 protected:
  void SetUp() override {
    TaskEvaluation::SetUp();
    std::string why;
    peer = test::start_ollama_peer(&why);
    if (!peer) GTEST_SKIP() << why;
    agent_on_ollama(kOllamaCoding);
  }
  std::unique_ptr<test::ScriptedHttpPeer> peer;
};

PeerReply ollama_says(const std::string& content, const std::string& extra = "") {
  return PeerReply::json(R"({"model":"m","message":{"role":"assistant","content":")" + content + "\"" + extra +
                         R"(},"done":true})");
}
const std::string kProbeCall =
    R"(,"tool_calls":[{"function":{"name":"mvd_capability_probe","arguments":{"token":"probe"}}}])";

// Holds the "ollama-port" lock.
TEST_F(OllamaTaskEvaluation, TheListingDecidesWhetherTheNativeAgentHasItsModel) {
  struct Case {
    std::string name;
    PeerReply tags;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"refused", PeerReply::json(R"({"error":"x"})", 500), kNotListed},
      {"no models", PeerReply::json(R"({"tags":[]})"), kNotListed},
      {"variants only",
       PeerReply::json(R"({"models":[{"name":"qwen3.6:35b-a3b-coding-q8"},{"name":"QWEN3.6:35B-A3B-CODING"}]})"),
       "RequestedComponentUnavailable"},
  };
  for (const auto& c : cases) {
    peer->push(c.tags);
    const auto r = evaluate(request("r1", "agent", ws()));
    expect_all_keys();
    EXPECT_EQ(text(r, "tool_activity"), "NONE") << c.name;
    EXPECT_EQ(text(r, "reason"), c.reason) << c.name << ": " << last;
    EXPECT_EQ(text(r, "gate_state"), "BLOCKED") << c.name;
  }
  // Only the listings were asked for.
  for (const auto& seen : peer->requests()) EXPECT_EQ(seen.path(), "/api/tags");
}

// Ollama's /api/show of a model trained at 24,576 tokens.
const std::string kShowTrained24K =
    R"({"details":{"parameter_size":"4.0B","quantization_level":"Q4_K_M"},"model_info":{)"
    R"("general.architecture":"qwen3","general.parameter_count":4022468096,"qwen3.context_length":24576,)"
    R"("qwen3.block_count":36,"qwen3.attention.head_count":32,"qwen3.attention.head_count_kv":8,)"
    R"("qwen3.attention.key_length":128,"qwen3.attention.value_length":128,"qwen3.embedding_length":2560}})";

// The "num_ctx" of every /api/chat the stand-in got after the first `skip`.
std::vector<std::uint64_t> chat_windows(const test::ScriptedHttpPeer& peer, std::size_t skip) {
  std::vector<std::uint64_t> out;
  std::size_t chats = 0;
  for (const auto& seen : peer.requests()) {
    if (seen.path() != "/api/chat" || chats++ < skip) continue;
    auto body = json::parse(seen.body);
    const json::Value* n = body.ok() ? json::pointer(*body, "/options/num_ctx") : nullptr;
    out.push_back(n && n->is_number() ? n->as_number().u64() : 0);
  }
  return out;
}

// Holds the "ollama-port" lock.
TEST_F(OllamaTaskEvaluation, AListedModelPassesItsProbeThenRunsInTheWindowTheProgramChose) {
  peer->push(PeerReply::json(R"({"models":[{"name":"qwen3.6:35b-a3b-coding"}]})"));
  for (const auto& reply : {ollama_says("OK"), ollama_says("", kProbeCall), ollama_says("", kProbeCall),
                            ollama_says("done"), ollama_says("red")})
    peer->push(reply);
  peer->push(PeerReply::json(kShowTrained24K));
  const auto r = evaluate(request(" r1 ", "agent", ws()));
  expect_all_keys();
  EXPECT_NE(text(r, "tool_activity"), "CONTEXT") << last;
  EXPECT_NE(text(r, "stopped"), "context_unmeasured");
  EXPECT_EQ(text(r, "model"), kOllamaCoding);
  // The program sets the window itself: every task chat sends the one it
  // chose, within the trained context, and the agent's gauge counts
  // against it.
  const json::Value* limit = r.get("agent_context") ? r.get("agent_context")->get("context_limit") : nullptr;
  ASSERT_TRUE(limit && limit->is_number()) << last;
  const std::uint64_t window = limit->as_number().u64();
  EXPECT_GE(window, 4096u);
  EXPECT_LE(window, 24576u);
  const auto sent = chat_windows(*peer, 5);
  ASSERT_FALSE(sent.empty()) << last;
  for (const std::uint64_t n : sent) EXPECT_EQ(n, window);
  EXPECT_EQ(pause_state("r1"), R"({"id":2,"ok":true,"value":"none"})");

  // Now proven, and the model's facts known: a second evaluation asks
  // neither the probe nor /api/show again.
  peer->push(PeerReply::json(R"({"models":[{"name":"qwen3.6:35b-a3b-coding"}]})"));
  const std::size_t before = peer->request_count();
  const auto again = evaluate(request("r2", "agent", ws()));
  EXPECT_NE(text(again, "stopped"), "context_unmeasured") << last;
  for (std::size_t i = before; i < peer->requests().size(); ++i)
    EXPECT_NE(peer->requests()[i].path(), "/api/show");
}

// A front answer, as the text of an Ollama message's content.
const std::string kDirectReply = R"({\"route\":\"DIRECT_REPLY\",\"reply\":\"Bonjour.\",\"task_drafts\":[]})";

// Holds the "ollama-port" lock.
TEST_F(OllamaTaskEvaluation, TheDiscussionRoleGetsTheWindowTheProgramSendsWithinTheTrainedContext) {
  test::write_file(dir / "selection.json",
                   R"({"runtime_id":"ollama","front_role":{"runtime_id":"ollama","model_id":"qwen3:4b"}})");
  // « Tester le modèle » of the Discussion role, then the model's facts.
  for (const auto& reply : {ollama_says("OK"), ollama_says("", kProbeCall), ollama_says("", kProbeCall),
                            ollama_says("done"), ollama_says("red")})
    peer->push(reply);
  const std::string probed = call("model_capability_probe", R"({"role":"front"})");
  ASSERT_NE(probed.find(R"("usable_as_front":true)"), std::string::npos) << probed;
  peer->push(PeerReply::json(kShowTrained24K));
  peer->push(ollama_says(kDirectReply));
  const auto turn = [&](std::uint32_t asked) {
    return value(call("front_turn", R"({"request":{"front_model":"qwen3:4b","coding_model":"","num_ctx":)" +
                                        std::to_string(asked) +
                                        R"(,"mode":"ask","messages":[{"role":"user","content":"Bonjour"}]}})"));
  };
  const json::Value first = turn(32768);
  ASSERT_TRUE(first.get("context_usage")) << last;
  const auto sent = chat_windows(*peer, 5);
  ASSERT_EQ(sent.size(), 1u) << last;
  // The page asked for 32,768: the program sends its own window, within
  // the 24,576 the model was trained at, and says whose figure it is.
  EXPECT_GE(sent[0], 4096u);
  EXPECT_LE(sent[0], 24576u);
  EXPECT_EQ(first.get("context_usage")->get("context_limit")->as_number().u64(), sent[0]);
  EXPECT_EQ(text(*first.get("context_usage"), "window_source"), "chosen");

  // A size the user configured is sent, but never above the trained context.
  for (const auto& [configured, window] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{{8192, 8192}, {65536, 24576}}) {
    call("role_context_save", R"({"model":"qwen3:4b","configured":)" + std::to_string(configured) + "}");
    peer->push(ollama_says(kDirectReply));
    const json::Value again = turn(32768);
    EXPECT_EQ(chat_windows(*peer, 5).back(), window) << configured << " " << last;
    EXPECT_EQ(text(*again.get("context_usage"), "window_source"), "configured");
  }
  // /api/show was asked once for the model.
  std::size_t shows = 0;
  for (const auto& seen : peer->requests()) shows += seen.path() == "/api/show";
  EXPECT_EQ(shows, 1u);
}

// Reaches the Ollama listing: holds the "ollama-port" lock.
TEST_F(TaskEvaluation, AModelProvedOnAnEndpointIsTheNativeAgentsAndRunsInTheServersWindow) {
  if (!test::ollama_port_silent()) GTEST_SKIP() << "127.0.0.1:11434 is taken";
  test::ScriptedAgentModel model;
  model.set_route("/props", R"({"default_generation_settings":{"n_ctx":16384}})");
  test::write_file(dir / "selection.json", model.selection_json("agent-m"));

  // Not proved yet: the native agent has no model, and nothing runs.
  const auto refused = evaluate(request("r1", "agent", ws()));
  EXPECT_EQ(text(refused, "tool_activity"), "NONE") << last;
  EXPECT_EQ(text(refused, "reason"), kNotListed);
  EXPECT_EQ(model.chat_count(), 0u);

  // « Tester le modèle » of the Agent role proves it a coding agent.
  model.push(test::AgentTurn::answer("OK"));
  model.push(test::AgentTurn::tool_calls({{"call-1", "mvd_capability_probe", R"({"token":"probe"})"}}));
  model.push(test::AgentTurn::tool_calls({{"call-2", "mvd_capability_probe", R"({"token":"probe"})"}}));
  model.push(test::AgentTurn::answer("done"));
  model.push(test::AgentTurn::answer("Red."));
  const std::string probed = call("model_capability_probe", R"({"role":"agent"})", 120000);
  ASSERT_NE(probed.find(R"("usable_as_coding_agent":true)"), std::string::npos) << probed;

  // Now it runs, in the window the server announces.
  model.push(test::AgentTurn::answer("Rien à corriger : src/app.js additionne déjà."));
  const auto ran = evaluate(request("r2", "agent", ws()));
  EXPECT_EQ(text(ran, "stopped"), "completed") << last;
  EXPECT_EQ(text(ran, "native_answer"), "Rien à corriger : src/app.js additionne déjà.");
  const json::Value* usage = ran.get("agent_context");
  ASSERT_TRUE(usage) << last;
  EXPECT_EQ(usage->get("context_limit")->as_number().u64(), 16384u) << last;
  EXPECT_EQ(text(*usage, "window_source"), "measured");
  EXPECT_GT(model.chat_count(), 5u);
  EXPECT_TRUE(model.violations().empty());
}

// Holds the "ollama-port" lock.
TEST_F(OllamaTaskEvaluation, AModelThatFailsItsProbeIsAPreflightAnswer) {
  peer->push(PeerReply::json(R"({"models":[{"name":"qwen3.6:35b-a3b-coding"}]})"));
  // The stand-in's default chat answer never calls the probe's tool.
  const auto r = evaluate(request("r1", "agent", ws()));
  expect_all_keys();
  EXPECT_EQ(text(r, "tool_activity"), "MODEL_PREFLIGHT") << last;
  EXPECT_EQ(text(r, "stopped"), "model_preflight");
  EXPECT_EQ(text(r, "model"), kOllamaCoding);
  EXPECT_FALSE(text(r, "native_answer").empty());
  EXPECT_EQ(text(r, "reason"), "model_preflight");
}

// Holds the "ollama-port" lock.
TEST_F(OllamaTaskEvaluation, ASilentListingIsBoundedAndACancelEndsItsWait) {
  peer->push(PeerReply::silence());
  auto r = evaluate(request("r1", "agent", ws()));
  EXPECT_EQ(text(r, "tool_activity"), "NONE") << last;
  EXPECT_EQ(text(r, "reason"), kNotListed);
  EXPECT_EQ(pause_state("r1"), R"({"id":2,"ok":true,"value":"none"})");

  // Cancelled by request id while the listing hangs: not run, "cancelled".
  peer->push(PeerReply::silence());
  const std::size_t sent = peer->request_count();
  ASSERT_TRUE(tool->send(R"({"id":10,"cmd":"runtime_task_evaluate","args":{"request":)" +
                         request(" r2 ", "agent", ws()) + "}}"));
  ASSERT_TRUE(peer->wait_for_requests(sent + 1, std::chrono::seconds(10)));
  ASSERT_TRUE(tool->send(R"({"id":11,"cmd":"runtime_task_cancel","args":{"requestId":"r2"}})"));
  std::string evaluation, cancel;
  for (int i = 0; i < 2; ++i) {
    const auto line = tool->read_line(30000).value_or("");
    (line.rfind(R"({"id":10,)", 0) == 0 ? evaluation : cancel) = line;
  }
  EXPECT_NE(cancel.find(R"("outcome":"signaled")"), std::string::npos) << cancel;
  r = value(evaluation);
  EXPECT_EQ(text(r, "request_id"), "r2");
  EXPECT_EQ(text(r, "stopped"), "cancelled") << evaluation;
  EXPECT_EQ(text(r, "cancellation"), "cancelled");
  EXPECT_EQ(text(r, "reason"), kNotListed);
  EXPECT_EQ(pause_state("r2"), R"({"id":3,"ok":true,"value":"none"})");
}

// Holds the "ollama-port" lock.
TEST_F(OllamaTaskEvaluation, ACancelEndsTheWaitOnAHangingCapabilityProbe) {
  peer->push(PeerReply::json(R"({"models":[{"name":"qwen3.6:35b-a3b-coding"}]})"));
  peer->push(PeerReply::silence());
  ASSERT_TRUE(tool->send(R"({"id":10,"cmd":"runtime_task_evaluate","args":{"request":)" +
                         request("r3", "agent", ws()) + "}}"));
  // The listing, then the probe's first chat, which never gets an answer.
  ASSERT_TRUE(peer->wait_for_requests(2, std::chrono::seconds(10)));
  EXPECT_EQ(peer->requests()[1].path(), "/api/chat");
  ASSERT_TRUE(tool->send(R"({"id":11,"cmd":"runtime_task_cancel","args":{"requestId":"r3"}})"));
  std::string evaluation;
  for (int i = 0; i < 2; ++i) {
    const auto line = tool->read_line(30000).value_or("");
    if (line.rfind(R"({"id":10,)", 0) == 0) evaluation = line;
  }
  const auto r = value(evaluation);
  expect_all_keys();
  EXPECT_EQ(text(r, "stopped"), "cancelled") << evaluation;
  EXPECT_EQ(text(r, "cancellation"), "cancelled");
  EXPECT_EQ(text(r, "model"), kOllamaCoding);
  EXPECT_EQ(text(r, "state"), "BLOCKED");
  EXPECT_EQ(text(r, "reason"), "cancelled");
  EXPECT_EQ(pause_state("r3"), R"({"id":1,"ok":true,"value":"none"})");
}

}  // namespace
}  // namespace mvd
