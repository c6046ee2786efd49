// The front turn against the scripted OpenAI-compatible stand-in: the guards
// in order (each refusal sends nothing), the choice of the answering role,
// the request the model gets, the reading of its answer, the route's events
// and lock, the workspace read check, the vision stage, and a cancel during
// a held answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "agent/front/front_records.hpp"
#include "agent/tasks/task_registry.hpp"
#include "hardware/placement_store.hpp"
#include "models/capability/capability_cache.hpp"
#include "orchestrator/front_ai.hpp"
#include "orchestrator/orchestrator.hpp"
#include "peers/model_peers.hpp"
#include "profiles/profile_checks.hpp"
#include "profiles/profile_store.hpp"
#include "records/json/parse.hpp"
#include "records/json/writer.hpp"
#include "runtime/launch_neighbours.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/gguf_writer.hpp"
#include "support/line_process.hpp"
#include "support/runtime_package.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PeerReply;

std::string json_text(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

// An OpenAI-compatible completion whose message content is `content`.
PeerReply completion(std::string_view content, std::string_view finish = "stop") {
  return PeerReply::json(R"({"choices":[{"index":0,"message":{"role":"assistant","content":)" + json_text(content) +
                         R"(},"finish_reason":")" + std::string(finish) +
                         R"("}],"usage":{"prompt_tokens":120,"completion_tokens":30,"total_tokens":150}})");
}

std::string front_json(std::string_view route, std::string_view reply, std::string_view drafts = "[]") {
  return R"({"route":")" + std::string(route) + R"(","reply":)" + json_text(reply) + R"(,"task_drafts":)" +
         std::string(drafts) + "}";
}

constexpr std::string_view kOneUser = R"([{"role":"user","content":"Bonjour"}])";

class FrontTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .unset("MVD_MODEL_CAPABILITY_CACHE")
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_PRIVACY_FILE")
        .unset("MVD_MODEL_RESIDENCY_FILE")
        .set("MVD_MANAGED_RUNTIME_DIR", (dir / "no-runtime").string());
    fs::create_directories(dir / "data");
    select("front-m", "agent-m");
    seed("front-m", true, false, false);
    seed("agent-m", false, true, false);
    seed("vision-m", false, false, true);
  }

  void select(const std::string& front, const std::string& agent, const std::string& extra = "") {
    const std::string rt = R"({"runtime_id":"openai-compatible","model_id":")";
    test::write_file(dir / "data" / "runtime-selection.json",
                     R"({"runtime_id":"openai-compatible","base_url":")" + peer->base_url() + R"(","front_role":)" +
                         rt + front + R"("},"agent_role":)" + rt + agent + R"("})" + extra + "}");
  }
  void seed(const std::string& model, bool front, bool agent, bool vision) {
    CapabilityOutcome outcome{"", true, agent, agent, agent, agent, front, agent, vision};
    ASSERT_TRUE(record_capability_outcome(model_capability_cache_path(),
                                          RuntimeStore::make("openai-compatible", "", "", peer->base_url(), std::nullopt),
                                          model, outcome)
                    .ok());
  }
  void profile(const std::function<void(profile::MvdProfile&)>& change) {
    profile::MvdProfile p = profile::default_profile();
    change(p);
    ASSERT_TRUE(profile::profile_save_active(p).ok());
  }

  // A request with the five required keys and any others given.
  static FrontTurnRequest request(std::string_view mode, std::string_view front,
                                  std::string_view messages = kOneUser, std::string_view more = "") {
    const std::string text = R"({"front_model":)" + json_text(front) + R"(,"coding_model":"agent-m","num_ctx":8192,)" +
                             R"("mode":")" + std::string(mode) + R"(","messages":)" + std::string(messages) +
                             std::string(more) + "}";
    auto value = json::parse(text);
    EXPECT_TRUE(value.ok()) << text;
    auto decoded = FrontTurnRequest::from_command_arg(value.value());
    EXPECT_TRUE(decoded.ok()) << decoded.message();
    return decoded.value();
  }
  // The two figures an agent turn asks the endpoint for first (/props, then
  // the model list), answered as a server that gives none.
  void endpoint_says_nothing() {
    peer->push(PeerReply::json(R"({"error":"not found"})", 404));
    peer->push(PeerReply::json(R"({"error":"not found"})", 404));
  }
  json::Value body(std::size_t i) const {
    const auto requests = peer->requests();
    EXPECT_LT(i, requests.size());
    if (i >= requests.size()) return {};
    return json::parse(requests[i].body).value();
  }
  // The content of the first or of the last message sent.
  static std::string content_of(const json::Value& body, bool last) {
    const json::Value* messages = body.get("messages");
    if (!messages || !messages->is_array() || messages->as_array().empty()) return "";
    const auto& all = messages->as_array();
    const std::string* content = (last ? all.back() : all.front()).get_string("content");
    return content ? *content : "";
  }
  static std::string system_text(const json::Value& body) { return content_of(body, false); }
  // The application's state, which opens the newest user message ("Bonjour").
  static std::string state_text(const json::Value& body) {
    const std::string newest = content_of(body, true);
    const std::string tail = "\n\nBonjour";
    return newest.ends_with(tail) ? newest.substr(0, newest.size() - tail.size()) : "";
  }

  test::TempDir dir;
  test::ScopedEnv env;
  std::unique_ptr<test::ScriptedHttpPeer> peer = test::start_openai_peer();
};

TEST_F(FrontTurn, GuardsRefuseInOrderAndSendNothing) {
  struct Row {
    const char* what;
    std::function<void(profile::MvdProfile&)> profile_change;
    FrontTurnRequest request;
    std::string error;
  };
  const auto keep = [](profile::MvdProfile&) {};
  const Row rows[] = {
      {"blank front model outside agent mode", keep, request("ask", "   "), "Aucun modèle Front AI sélectionné."},
      {"no message", keep, request("ask", "front-m", "[]"), "Conversation vide."},
      {"multitask without messages", keep, request("multitask", "front-m", "[]"), "Conversation vide."},
      {"multitask", keep, request("multitask", "front-m"), "Ce mode sera disponible dans une prochaine version."},
      {"mode off in the profile", [](profile::MvdProfile& p) { p.modes.plan = false; }, request("plan", "front-m"),
       "Le mode Plan est désactivé par le profil Local Universal."},
      {"front provider", [](profile::MvdProfile& p) { p.front.provider = "LM-Studio"; }, request("ask", "front-m"),
       "Provider Front 'LM-Studio' non pris en charge."},
      {"structured output", [](profile::MvdProfile& p) { p.front.capabilities.structured_output = false; },
       request("ask", "front-m"), "Le profil Front doit autoriser chat + structured_output pour l'orchestrateur v0.2.3."},
      {"vision not configured", keep, request("ask", "front-m", kOneUser, R"(,"attachment_paths":["/nope.png"])"),
       "Vision non configurée\nParamètres → Runtime IA → Vision"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    profile(row.profile_change);
    auto result = front_turn(row.request);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.message(), row.error);
  }
  // Already cancelled before the model is contacted.
  ASSERT_TRUE(runtime_task_prepare("request-g", "task-g").signaled);
  runtime_task_cancel("request-g");
  auto cancelled = front_turn(request("ask", "front-m", kOneUser, R"(,"request_id":" request-g ")"));
  runtime_task_finish("request-g");
  EXPECT_EQ(cancelled.message(), "cancelled");
  EXPECT_EQ(peer->request_count(), 0u);
}

TEST_F(FrontTurn, ChoosesTheAnsweringRole) {
  EXPECT_EQ(choose_front_turn_role("front", "agent", true).value(), FrontTurnRole::front);
  EXPECT_EQ(choose_front_turn_role("front", "agent", false).value(), FrontTurnRole::agent);
  EXPECT_EQ(choose_front_turn_role(" ", "agent", true).value(), FrontTurnRole::agent);
  EXPECT_EQ(choose_front_turn_role("front", " ", false).message(), "Non certifié pour Discussion");
  EXPECT_EQ(choose_front_turn_role("", "", true).message(), "Configuration requise");

  // Front model not certified, agent set: the agent answers, and its empty
  // answer is named for it.
  select("plain-m", "agent-m");
  peer->push(PeerReply::json(R"({"choices":[]})"));
  auto agent = front_turn(request("ask", "plain-m"));
  EXPECT_EQ(agent.message(), "Réponse Agent vide.") << agent.message();
  ASSERT_EQ(peer->request_count(), 1u);
  EXPECT_EQ(body(0).get_string("model") ? *body(0).get_string("model") : "", "agent-m");
  EXPECT_NE(state_text(body(0)).find(R"("mvd_conversation_role": "agent")"), std::string::npos)
      << json::to_compact(body(0));

  // Neither role: configuration first; the fast role without its model.
  select("", "");
  EXPECT_EQ(front_turn(request("ask", "x")).message(), "Configuration requise");
  select("front-m", "agent-m", R"(,"fast_role":{"runtime_id":"openai-compatible","model_id":"  "})");
  EXPECT_EQ(front_turn(request("ask", "front-m", kOneUser, R"(,"rapide":true)")).message(),
            "Mode Rapide indisponible — configurez un modèle rapide compatible.");
  // Agent mode with no agent model.
  select("front-m", " ");
  EXPECT_EQ(front_turn(request("agent", "")).message(), "Aucun modèle Agent sélectionné.");
  // Agent mode, a model whose endpoint tells no window, no size configured
  // and nothing planned: refused with its code, and no chat is sent.
  select("front-m", "agent-m");
  const auto refused = front_turn(request("agent", ""));
  EXPECT_EQ(refused.message(),
            "Le runtime ne fournit pas la fenêtre de contexte effective. Le tour Agent n'est pas envoyé.");
  EXPECT_EQ(refused.error().code, "window_unknown");
  ASSERT_EQ(peer->request_count(), 3u);
  EXPECT_EQ(peer->requests()[1].path(), "/props");
  EXPECT_EQ(peer->requests()[2].path(), "/v1/models");
}

TEST_F(FrontTurn, TheRequestCarriesTheTurnsSettings) {
  // The output cap against the room left in the window.
  EXPECT_EQ(front_max_output_tokens(EffortLevel::fast, 8192, 7000), 1128u);
  EXPECT_EQ(front_max_output_tokens(EffortLevel::max, 8192, 7000), 1128u);
  EXPECT_EQ(front_max_output_tokens(EffortLevel::fast, 32768, 100), 2048u);
  EXPECT_EQ(front_max_output_tokens(EffortLevel::balanced, 32768, 100), 8192u);
  EXPECT_EQ(front_max_output_tokens(EffortLevel::balanced, 4000, 4000), 8192u);
  EXPECT_EQ(front_max_output_tokens(EffortLevel::balanced, 4000, 0xFFFFFFFFu), 8192u);

  peer->push(completion(front_json("DIRECT_REPLY", "Salut")));
  auto first = front_turn(request("ask", "front-m", kOneUser, R"(,"app_context":[1,2])"));
  ASSERT_TRUE(first.ok()) << first.message();
  const json::Value sent = body(0);
  EXPECT_EQ(*sent.get_string("model"), "front-m");
  ASSERT_NE(sent.get("temperature"), nullptr);
  EXPECT_NEAR(sent.get("temperature")->as_number().f64(), 0.1, 1e-6);
  EXPECT_EQ(sent.get("tools"), nullptr);
  const std::string state = state_text(sent);
  // An app context that is not an object is replaced by one holding only the role.
  const std::string only_role =
      json::to_pretty(json::Value(json::Object{{"mvd_conversation_role", json::Value("front")}}));
  EXPECT_NE(state.find(only_role), std::string::npos) << json::to_compact(sent);

  // Size the user message so that the prompt estimate is exactly 7000 in a
  // window of 8192 (estimates are max(1, characters / 4); the system prompt
  // and the state are counted apart).
  const auto tokens = [](const std::string& text) {
    const std::size_t chars = static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
    return std::max<std::size_t>(1, chars / 4);
  };
  const std::size_t system_tokens = tokens(system_text(sent)) + tokens(state);
  ASSERT_LT(system_tokens, 6000u);
  const std::string long_text((7000 - system_tokens) * 4, 'a');
  const std::string messages = R"([{"role":"user","content":")" + long_text + R"("}])";
  for (const char* effort : {"fast", "max"}) {
    SCOPED_TRACE(effort);
    peer->push(completion(front_json("DIRECT_REPLY", "ok")));
    auto sized = front_turn(request("ask", "front-m", messages,
                                    std::string(R"(,"app_context":[1,2],"work_effort":")") + effort + "\""));
    ASSERT_TRUE(sized.ok()) << sized.message();
    const json::Value b = body(peer->request_count() - 1);
    EXPECT_EQ(json::to_compact(*b.get("max_tokens")), "1128");
    EXPECT_EQ(sized.value().context_usage.context_limit, 8192u);
  }
}

TEST_F(FrontTurn, TheAgentWindowIsTheOneTheEndpointAnnouncesAndTooSmallAWindowIsTheOverflowRefusal) {
  // The server's own figure is the window, over the request's num_ctx, and
  // the turn's context use says whose figure it is.
  peer->push(PeerReply::json(R"({"default_generation_settings":{"n_ctx":16384}})"));
  peer->push(completion(front_json("DIRECT_REPLY", "ok")));
  auto announced = front_turn(request("agent", ""));
  ASSERT_TRUE(announced.ok()) << announced.message();
  EXPECT_EQ(announced.value().context_usage.context_limit, 16384u);
  EXPECT_EQ(announced.value().context_usage.window_source, "announced");
  ASSERT_EQ(peer->request_count(), 2u);
  EXPECT_EQ(peer->requests()[0].path(), "/props");

  // A conversation the announced window cannot hold is refused with the
  // overflow's code before the model is asked, never cut.
  const std::string long_turn = R"([{"role":"user","content":")" + std::string(80000, 'x') + R"("}])";
  const auto refused = front_turn(request("agent", "", long_turn));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Le contexte est trop volumineux. MVD va réduire les informations envoyées au modèle.");
  EXPECT_EQ(refused.error().code, "context_too_large");
  EXPECT_EQ(peer->request_count(), 2u);
}

TEST_F(FrontTurn, TheAgentWindowComesFromThePlannedInstanceThenThePlacement) {
  // One planned instance of the agent model: its context is the window.
  InstanceRecord planned;
  planned.id = "inst-1";
  planned.model_file = "agent-m";
  planned.runtime_id = "openai-compatible";
  planned.context_tokens = 6144;
  ASSERT_TRUE(save_instance_records({planned}).ok());
  endpoint_says_nothing();
  peer->push(completion(front_json("DIRECT_REPLY", "ok")));
  auto by_instance = front_turn(request("agent", ""));
  ASSERT_TRUE(by_instance.ok()) << by_instance.message();
  EXPECT_EQ(by_instance.value().context_usage.context_limit, 6144u);

  // Two instances: neither counts; a saved multi-GPU placement does.
  InstanceRecord second = planned;
  second.id = "inst-2";
  ASSERT_TRUE(save_instance_records({planned, second}).ok());
  SavedPlacement placement;
  placement.model_file = "agent-m";
  placement.mode = "multi";
  placement.gpu_ids = {"0", "1"};
  placement.context_tokens = 12288;
  placement.manual = true;
  ASSERT_TRUE(save_model_placement(placement).ok());
  peer->push(completion(front_json("DIRECT_REPLY", "ok")));
  auto by_placement = front_turn(request("agent", ""));
  ASSERT_TRUE(by_placement.ok()) << by_placement.message();
  EXPECT_EQ(by_placement.value().context_usage.context_limit, 12288u);
  // The request's own num_ctx (8192) plays no part in agent mode; the
  // endpoint was asked once.
  ASSERT_EQ(peer->request_count(), 4u);
  EXPECT_EQ(json::to_compact(*body(3).get("model")), "\"agent-m\"");
}

// A turn refused for its window carries the code the page acts on, never
// its words: the program's own refusal for size and a server's in its own
// words share one code, an agent window not known has its own, and any
// other refusal of the server none.
TEST_F(FrontTurn, RefusalsForTheWindowCarryTheirCodes) {
  const FrontTurnRequest small = request("ask", "front-m", kOneUser);
  struct Row {
    const char* what;
    std::optional<PeerReply> reply;
    FrontTurnRequest request;
    std::string code;
  };
  FrontTurnRequest tiny = small;
  tiny.num_ctx = 600;
  const Row rows[] = {
      {"llama-server's refusal", PeerReply::json(R"({"error":{"code":400,"message":"request (5210 tokens) exceeds the available context size (4096 tokens), try increasing it"}})", 400), small, "context_too_large"},
      {"an OpenAI-style refusal", PeerReply::json(R"({"error":{"message":"This model's maximum context length is 8192 tokens.","code":"context_length_exceeded"}})", 400), small, "context_too_large"},
      {"another refusal of the server", PeerReply::json(R"({"error":{"message":"model not loaded"}})", 400), small, ""},
      {"the program's own estimate", std::nullopt, tiny, "context_too_large"},
      {"an agent window not known", std::nullopt, request("agent", ""), "window_unknown"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.reply) peer->push(*row.reply);
    const auto result = front_turn(row.request);
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(result.message().empty());
    EXPECT_EQ(result.error().code, row.code) << result.message();
  }
}

TEST_F(FrontTurn, TheAnswerIsReadInOrder) {
  struct Row {
    const char* what;
    PeerReply reply;
    std::string error;
  };
  const Row rows[] = {
      {"no message", PeerReply::json(R"({"choices":[]})"), "Réponse Front AI vide."},
      {"a tool call instead of text",
       PeerReply::json(R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c1",)"
                       R"("type":"function","function":{"name":"read_file","arguments":"{}"}}]},)"
                       R"("finish_reason":"tool_calls"}]})"),
       "Réponse Front AI inutilisable."},
      {"the output limit, content present", completion(front_json("DIRECT_REPLY", "coupé"), "length"),
       "Le modèle a atteint sa limite de sortie avant de terminer sa réponse. Essaie une demande plus courte ou réduis "
       "le raisonnement dans les options."},
      {"blank content", completion("   "), "Réponse Front AI vide."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    peer->push(row.reply);
    EXPECT_EQ(front_turn(request("ask", "front-m")).message(), row.error);
  }
  // Prose is a direct reply.
  peer->push(completion("Voici une réponse en **Markdown**."));
  auto prose = front_turn(request("ask", "front-m"));
  ASSERT_TRUE(prose.ok()) << prose.message();
  EXPECT_EQ(prose.value().route, "DIRECT_REPLY");
  EXPECT_EQ(prose.value().reply, "Voici une réponse en **Markdown**.");
  EXPECT_FALSE(prose.value().routing_explicit);
  EXPECT_TRUE(prose.value().context_usage.measured);
  EXPECT_EQ(prose.value().context_usage.used_tokens, 150u);
  ASSERT_EQ(prose.value().events.size(), 1u);
  EXPECT_EQ(prose.value().events[0].message, "Route choisie: DIRECT_REPLY");
  EXPECT_FALSE(prose.value().execution_locked);
  EXPECT_EQ(prose.value().execution_note, std::nullopt);
}

TEST_F(FrontTurn, TaskRoutesAreLockedByModeAndGuardrail) {
  const std::string draft = R"([{"task_type":"CODE_CHANGE","objective":"Corriger le test","subtasks":["lire","corriger"]}])";
  const std::string agent_name = profile::default_profile().agent.name;
  struct Row {
    const char* mode;
    const char* guardrail;
    std::string event3;
    std::string note;
    std::string ui;
  };
  const std::string unverified = "Le résultat serait UNVERIFIED avec garde-fou désactivé.";
  const std::string no_accept = "Aucun ACCEPT ne peut être émis tant que la validation réelle n'est pas connectée.";
  const Row rows[] = {
      {"debug", "off", "Exécution verrouillée: " + agent_name + " non connecté.",
       "Task contract généré. Exécution verrouillée: " + agent_name + " non connecté. " + unverified, "BLOCKED"},
      {"debug", "external", "Exécution verrouillée: " + agent_name + " non connecté · External / Custom non prêt.",
       "Task contract généré. Exécution verrouillée: " + agent_name + " non connecté · External / Custom non prêt. " +
           no_accept,
       "BLOCKED"},
      // The profile store folds the mode's case: "Off" is read as "off".
      {"debug", "Off", "Exécution verrouillée: " + agent_name + " non connecté.",
       "Task contract généré. Exécution verrouillée: " + agent_name + " non connecté. " + unverified, "BLOCKED"},
      {"plan", "off", "Mode Plan: aucune mutation n'est permise.", "Plan généré. Rien n'a été exécuté.", "ANALYSE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.mode) + " / " + row.guardrail);
    profile([&](profile::MvdProfile& p) {
      p.guardrail.mode = row.guardrail;
      p.guardrail.provider = "";
    });
    peer->push(completion(front_json("TASK", "Je prépare la tâche.", draft)));
    auto result = front_turn(request(row.mode, "front-m", kOneUser, R"(,"task_id":" task_42_1 ")"));
    ASSERT_TRUE(result.ok()) << result.message();
    const FrontTurnReply& r = result.value();
    ASSERT_EQ(r.contracts.size(), 1u);
    EXPECT_EQ(r.contracts[0].task_id, "task_42_1");
    ASSERT_EQ(r.events.size(), 3u);
    EXPECT_EQ(r.events[1].message, "1 contrat(s) preview préparé(s) avec le profil Local Universal.");
    EXPECT_EQ(r.events[1].task_id, std::optional<std::string>("task_42_1"));
    EXPECT_EQ(r.events[2].message, row.event3);
    EXPECT_EQ(r.execution_note, std::optional<std::string>(row.note));
    EXPECT_EQ(r.ui_status, row.ui);
    EXPECT_TRUE(r.execution_locked);
  }
  // CLARIFICATION (also what a TASK without drafts becomes): one event,
  // blocked, not locked.
  profile([](profile::MvdProfile&) {});
  peer->push(completion(front_json("TASK", "Rien à préparer.")));
  auto empty = front_turn(request("debug", "front-m"));
  ASSERT_TRUE(empty.ok()) << empty.message();
  EXPECT_TRUE(empty.value().contracts.empty());
  EXPECT_EQ(empty.value().route, "CLARIFICATION");
  ASSERT_EQ(empty.value().events.size(), 1u);
  peer->push(completion(front_json("CLARIFICATION", "Quel fichier ?")));
  auto clarify = front_turn(request("debug", "front-m"));
  ASSERT_TRUE(clarify.ok());
  EXPECT_EQ(clarify.value().events.size(), 1u);
  EXPECT_EQ(clarify.value().ui_status, "BLOCKED");
  EXPECT_FALSE(clarify.value().execution_locked);
  // The reply as the page reads it: ten keys in order.
  const std::string text = clarify.value().to_json();
  EXPECT_EQ(text.rfind(R"({"reply":"Quel fichier ?","route":"CLARIFICATION","routing_explicit":true,"ui_status":"BLOCKED","contracts":[],"events":[)", 0), 0u) << text;
  EXPECT_NE(text.find(R"("execution_locked":false,"execution_note":null,"context_usage":{"used_tokens":150,)"), std::string::npos) << text;
}

TEST_F(FrontTurn, ReadRequiredFollowsTheWorkspaceCheck) {
  const fs::path ws = dir / "ws";
  fs::create_directories(ws / "src");
  test::write_file(ws / "src" / "main.cpp", "int main() {}\n");
  struct Row {
    const char* what;
    std::string more;
    std::string messages;
    bool required;
  };
  const Row rows[] = {
      {"no workspace", "", R"([{"role":"user","content":"Corrige src/main.cpp"}])", false},
      {"a named file", R"(,"workspace":)" + json_text(ws.string()),
       R"([{"role":"user","content":"Corrige src/main.cpp"}])", true},
      {"nothing named", R"(,"workspace":)" + json_text(ws.string()), R"([{"role":"user","content":"Bonjour"}])", false},
      {"a missing file", R"(,"workspace":)" + json_text(ws.string()),
       R"([{"role":"user","content":"Corrige src/absent.cpp"}])", true},
      {"no user message", R"(,"workspace":)" + json_text(ws.string()),
       R"([{"role":"assistant","content":"src/main.cpp"}])", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    peer->push(completion(front_json("DIRECT_REPLY", "ok")));
    auto result = front_turn(request("ask", "front-m", row.messages, row.more));
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(result.value().read_required, row.required);
  }
}

TEST_F(FrontTurn, TheVisionStageAnalysesThenPhrases) {
  const fs::path png = dir / "image.png";
  test::write_file(png, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x01'));
  const fs::path gif = dir / "image.gif";
  test::write_file(gif, "GIF89a....");
  const std::string vision = R"(,"vision_role":{"runtime_id":"openai-compatible","model_id":"vision-m"})";
  const std::string messages = R"([{"role":"user","content":"Que vois-tu ?"}])";
  select("front-m", "agent-m", vision);

  peer->push(completion("Un chat noir sur un canapé."));
  peer->push(completion("  Je vois un chat noir.  "));
  auto phrased = front_turn(request("ask", "front-m", messages, R"(,"attachment_paths":[)" + json_text(png.string()) + "]"));
  ASSERT_TRUE(phrased.ok()) << phrased.message();
  EXPECT_EQ(phrased.value().route, "DIRECT_REPLY");
  EXPECT_EQ(phrased.value().reply, "Je vois un chat noir.");
  ASSERT_EQ(peer->request_count(), 2u);
  const json::Value seen = body(0);
  EXPECT_EQ(*seen.get_string("model"), "vision-m");
  EXPECT_EQ(json::to_compact(*seen.get("max_tokens")), "1024");
  const std::string seen_text = json::to_compact(seen);
  EXPECT_NE(seen_text.find("data:image/png;base64,"), std::string::npos) << seen_text.substr(0, 400);
  const json::Value asked = body(1);
  EXPECT_EQ(*asked.get_string("model"), "front-m");
  const std::string asked_text = json::to_compact(asked);
  EXPECT_NE(asked_text.find("Tu ne vois pas l'image toi-même."), std::string::npos);
  EXPECT_NE(asked_text.find(json_text("Analyse Vision (tu ne vois pas l'image toi-même):\nUn chat noir sur un canapé.\n\n"
                                   "Question de l'utilisateur:\nQue vois-tu ?")
                                .substr(1)),
            std::string::npos)
      << asked_text;
  EXPECT_EQ(asked_text.find("base64"), std::string::npos);

  // The answer model fails after a good analysis: the analysis is the reply.
  peer->push(completion("Un chat."));
  peer->push(PeerReply::close());
  auto fallback = front_turn(request("ask", "front-m", messages, R"(,"attachment_paths":[)" + json_text(png.string()) + "]"));
  ASSERT_TRUE(fallback.ok()) << fallback.message();
  EXPECT_EQ(fallback.value().reply, "Un chat.");

  // A role "User" carries no image; an empty analysis is refused.
  peer->push(completion("  "));
  auto invalid = front_turn(request("ask", "front-m", R"([{"role":"User","content":"?"}])",
                                    R"(,"attachment_paths":[)" + json_text(png.string()) + "]"));
  EXPECT_EQ(invalid.message(), "VISION_RESPONSE_INVALID");
  EXPECT_EQ(json::to_compact(body(peer->request_count() - 1)).find("base64"), std::string::npos);

  // A file that is no PNG or JPEG is refused before any request.
  const auto before = peer->request_count();
  auto refused = front_turn(request("ask", "front-m", messages, R"(,"attachment_paths":[)" + json_text(gif.string()) + "]"));
  EXPECT_EQ(refused.message(), "Image non acceptée. Utilise un fichier PNG ou JPEG.");
  // The vision model failing outright.
  peer->push(PeerReply::json(R"({"error":{"message":"no images"}})", 400));
  auto failed = front_turn(request("ask", "front-m", messages, R"(,"attachment_paths":[)" + json_text(png.string()) + "]"));
  EXPECT_EQ(failed.message(), "Ce modèle ne prend pas en charge les images.\nVISION_REQUEST_FAILED");
  EXPECT_EQ(peer->request_count(), before + 1);

  // No answering role: the analysis itself.
  select("", "", vision);
  peer->push(completion("Une maison."));
  auto alone = front_turn(request("ask", "x", messages, R"(,"attachment_paths":[)" + json_text(png.string()) + "]"));
  ASSERT_TRUE(alone.ok()) << alone.message();
  EXPECT_EQ(alone.value().reply, "Une maison.");
}

// A local vision model the launcher will not load tells why (its memory,
// the residency), as the launcher worded it: the turn decides on the
// refusal's code, so a reworded refusal is still said, and a refusal
// without one says that the model takes no images.
TEST_F(FrontTurn, AVisionModelKeptFromLoadingSaysWhyWhateverTheWords) {
  test::RuntimePackage package(dir / "runtime");
  package.main_executable("llama-server", "#!/bin/sh\nexit 1\n");
  package.write_manifest();
  env.set("MVD_MANAGED_RUNTIME_DIR", (dir / "runtime").string())
      .set("MVD_LOCAL_RUNTIME_FILE", (dir / "local-runtime.json").string());
  test::write_file(dir / "local-runtime.json", R"({"backend":"cpu"})");
  const std::string model = test::write_tiny_llama_gguf(dir / "models" / "vision.gguf").string();
  select("front-m", "agent-m", R"(,"vision_role":{"runtime_id":"mvd-local-gguf","model_id":)" + json_text(model) + "}");
  const CapabilityOutcome sees{"", true, false, false, false, false, false, false, true};
  ASSERT_TRUE(record_capability_outcome(model_capability_cache_path(),
                                        RuntimeStore::make("mvd-local-gguf", "", "", "", std::nullopt), model, sees)
                  .ok());
  const fs::path png = dir / "image.png";
  test::write_file(png, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\x01'));
  const struct {
    const char* note;
    const char* code;
    std::string said;
  } rows[] = {
      {"Ce modèle est trop lourd pour la mémoire de cette machine.", "too_large",
       "Ce modèle est trop lourd pour la mémoire de cette machine."},
      {"La mémoire libre ne suffit pas : confirme le chargement.", "needs_confirmation",
       "La mémoire libre ne suffit pas : confirme le chargement."},
      {"Le modèle Vision attend que tu le charges.", "residency_manual", "Le modèle Vision attend que tu le charges."},
      // The old words without their code decide nothing.
      {"Mémoire insuffisante ou modèle trop lourd", "", "Ce modèle ne prend pas en charge les images.\nVISION_REQUEST_FAILED"},
  };
  for (const auto& row : rows) {
    LaunchNeighbours refusing = default_launch_neighbours();
    refusing.launch_memory_check = [&row](const InstanceRecord& r, const std::vector<PlanGpuRow>&, bool try_anyway,
                                          std::uint64_t, std::uint64_t) {
      LaunchFit fit = unestimated_memory_check(r, try_anyway);
      fit.block_note = row.note;
      fit.block_code = row.code;
      return fit;
    };
    set_launch_neighbours(refusing);
    auto refused = front_turn(request("ask", "front-m", R"([{"role":"user","content":"Que vois-tu ?"}])",
                                      R"(,"attachment_paths":[)" + json_text(png.string()) + "]"));
    EXPECT_EQ(refused.message(), row.said) << row.code;
    EXPECT_EQ(refused.error().code, row.code) << row.code;
  }
  set_launch_neighbours(default_launch_neighbours());
  EXPECT_EQ(peer->request_count(), 0u) << "nothing was asked of any model";
}

TEST_F(FrontTurn, ACancelDuringAHeldAnswerEndsTheTurnAtOnce) {
  ASSERT_TRUE(runtime_task_prepare("request-hold", "task-hold").signaled);
  peer->push(PeerReply::silence());
  auto running = std::async(std::launch::async, [&] {
    return front_turn(request("ask", "front-m", kOneUser, R"(,"request_id":"request-hold")"));
  });
  ASSERT_TRUE(peer->wait_for_requests(1, 10s));
  const auto asked = std::chrono::steady_clock::now();
  runtime_task_cancel("request-hold");
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready) << "the turn waited for the held answer";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
  EXPECT_EQ(running.get().message(), "cancelled");
  EXPECT_TRUE(peer->wait_for_client_closes(1, 2s));
  EXPECT_EQ(task_pause_state("request-hold"), "cancelled");
  runtime_task_finish("request-hold");
  EXPECT_EQ(task_pause_state("request-hold"), "none");
}

TEST_F(FrontTurn, ThroughTheDispatcher) {
  test::LineProcess tool({MVD_IPC_TOOL});
  const auto ask = [&](const std::string& request) {
    return tool.ask(R"({"id":1,"cmd":"front_turn","args":{"request":)" + request + "}}", 60000).value_or("<no answer>");
  };
  // A request that does not decode never reaches the turn.
  EXPECT_EQ(ask(R"({"front_model":"front-m","coding_model":"agent-m","num_ctx":-1,"mode":"ask","messages":[]})"),
            R"({"id":1,"ok":false,"error":"invalid args `request` for command `front_turn`: invalid value: integer `-1`, expected u32"})");
  EXPECT_EQ(ask(R"({"front_model":"front-m","coding_model":"agent-m","num_ctx":8192,"mode":"ask","messages":[]})"),
            R"({"id":1,"ok":false,"error":"Conversation vide."})");
  EXPECT_EQ(ask(R"({"front_model":"front-m","coding_model":"agent-m","num_ctx":8192,"mode":"ask",)"
                R"("messages":[{"role":"user","content":"?"}],"attachment_paths":["/x.png"]})"),
            R"({"id":1,"ok":false,"error":"Vision non configurée\nParamètres → Runtime IA → Vision"})");
  EXPECT_EQ(peer->request_count(), 0u);

  peer->push(completion(front_json("TASK", "Je prépare.", R"([{"task_type":"PLAN","objective":"Plan"}])")));
  const std::string task = ask(R"({"front_model":"front-m","coding_model":"agent-m","num_ctx":8192,"mode":"plan",)"
                               R"("messages":[{"role":"user","content":"Planifie"}],"task_id":"task_7_1"})");
  EXPECT_EQ(task.rfind(R"({"id":1,"ok":true,"value":{"reply":"Je prépare.","route":"TASK","routing_explicit":true,"ui_status":"ANALYSE","contracts":[{)", 0), 0u) << task;
  EXPECT_NE(task.find(R"("execution_locked":true,"execution_note":"Plan généré. Rien n'a été exécuté.","context_usage":{)"), std::string::npos) << task;
  EXPECT_NE(task.find(R"("read_required":false}})"), std::string::npos) << task;
  EXPECT_EQ(peer->request_count(), 1u);
}

TEST_F(FrontTurn, KeepAliveFollowsTheResourcePolicyExactly) {
  std::string why;
  auto ollama = test::start_ollama_peer(&why);
  if (!ollama) GTEST_SKIP() << why;
  test::write_file(dir / "data" / "runtime-selection.json",
                   R"({"runtime_id":"ollama","front_role":{"runtime_id":"ollama","model_id":"front-o"},)"
                   R"("agent_role":{"runtime_id":"ollama","model_id":"agent-o"}})");
  CapabilityOutcome front{"", true, false, false, false, false, true, false, false};
  ASSERT_TRUE(record_capability_outcome(model_capability_cache_path(),
                                        RuntimeStore::make("ollama", "", "", "", std::nullopt), "front-o", front)
                  .ok());
  const std::pair<const char*, const char*> rows[] = {
      {"min_memory", "\"0\""}, {"keep_front", "\"30m\""}, {"Keep_Front", "\"5m\""}, {"auto", "\"5m\""}};
  for (const auto& [policy, keep] : rows) {
    SCOPED_TRACE(policy);
    ollama->push(PeerReply::json(R"({"model":"front-o","message":{"role":"assistant","content":)" +
                                 json_text(front_json("DIRECT_REPLY", "ok")) + R"(},"done":true})"));
    auto result = front_turn(request("ask", "front-o", kOneUser, std::string(R"(,"resource_policy":")") + policy + "\""));
    ASSERT_TRUE(result.ok()) << result.message();
    const auto requests = ollama->requests();
    ASSERT_FALSE(requests.empty());
    const json::Value sent = json::parse(requests.back().body).value();
    ASSERT_NE(sent.get("keep_alive"), nullptr);
    EXPECT_EQ(json::to_compact(*sent.get("keep_alive")), keep);
  }
  EXPECT_EQ(front_keep_alive("min_memory"), "0");
  EXPECT_EQ(front_keep_alive(" keep_front"), "5m");
}

}  // namespace
}  // namespace mvd
