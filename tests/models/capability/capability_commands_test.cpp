// The capability gate in process and the capability commands through the
// mvd-ipc tool: answers from a proof without a request, refusals with their
// guidance, a probe only when no valid proof exists, role states and the
// list of current proofs.
#include <gtest/gtest.h>

#include "models/capability/capability_commands.hpp"
#include "models/capability/probe_transport.hpp"
#include "models/calibration/calibration_stand_in.hpp"
#include "models/capability/role_readiness.hpp"
#include "peers/model_peers.hpp"
#include "records/json/parse.hpp"
#include "runtime/runtime_selection.hpp"
#include "support/line_process.hpp"
#include "support/gguf_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;
constexpr const char* kGuidance = "Vérifiez les capacités du modèle avec « Tester le modèle ».";

class CapabilityCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MVD_DATA_DIR", (dir / "data").string())
        .set("LOCALAPPDATA", (dir / "localappdata").string())
        .unset("MVD_MODEL_CAPABILITY_CACHE")
        .unset("MVD_RUNTIME_SELECTION_FILE")
        .unset("MVD_PRIVACY_FILE")
        .set("MVD_MANAGED_RUNTIME_DIR", (dir / "no-runtime").string());
    fs::create_directories(dir / "data");
  }
  void select(const std::string& json) { test::write_file(dir / "data" / "runtime-selection.json", json); }
  std::string openai_selection(const std::string& front, const std::string& agent = "m") {
    return R"({"runtime_id":"openai-compatible","base_url":")" + peer->base_url() +
           R"(","front_role":{"runtime_id":"openai-compatible","model_id":")" + front +
           R"("},"agent_role":{"runtime_id":"openai-compatible","model_id":")" + agent + R"("}})";
  }
  void seed(const std::string& model, const CapabilityOutcome& outcome) {
    ASSERT_TRUE(record_capability_outcome(model_capability_cache_path(),
                                          RuntimeStore::make("openai-compatible", "", "", peer->base_url(), std::nullopt),
                                          model, outcome)
                    .ok());
  }
  std::string ask(const std::string& cmd, const std::string& args = "") {
    if (!tool) tool = std::make_unique<test::LineProcess>(std::vector<std::string>{MVD_IPC_TOOL});
    const std::string line = R"({"id":1,"cmd":")" + cmd + "\"" + (args.empty() ? "" : R"(,"args":)" + args) + "}";
    return tool->ask(line, 60000).value_or("<no answer>");
  }
  static std::string state(const std::string& role, const std::string& model, const std::string& s) {
    return R"({"role":")" + role + R"(","model_id":")" + model + R"(","state":")" + s +
           R"(","chat":false,"tools":false,"forced_tool_choice":false,"usable_as_front":false,)"
           R"("usable_as_coding_agent":false,"vision":false,"tool_continuation":false,"multi_tool_flow":false,)"
           R"("reason":"","detail":""})";
  }

  test::TempDir dir;
  test::ScopedEnv env;
  std::unique_ptr<test::ScriptedHttpPeer> peer = test::start_openai_peer();
  std::unique_ptr<test::LineProcess> tool;
};

TEST_F(CapabilityCommands, TheGateAnswersFromAProofAndProbesOnlyWithoutOne) {
  select(openai_selection("chatty", "prose"));
  seed("chatty", {"FORCED_TOOL_CHOICE_UNAVAILABLE", true, false, false, false, false, true, false, false});
  seed("prose", {"FORCED_TOOL_CHOICE_UNAVAILABLE", true, false, false, false, false, true, false, false});
  EXPECT_TRUE(ensure_model_capability(RoleKind::front, "chatty").ok());
  EXPECT_EQ(ensure_model_capability(RoleKind::agent, "prose").message(),
            std::string("Agent non compatible : le modèle n’accepte pas la sélection d’outil.\n") + kGuidance);
  EXPECT_EQ(peer->request_count(), 0u);
  for (const auto& [role, first] : std::vector<std::pair<RoleKind, std::string>>{
           {RoleKind::front, "Discussion : modèle indisponible"},
           {RoleKind::agent, "Agent : compatibilité non vérifiée"},
           {RoleKind::vision, "Compatibilité du modèle non vérifiée"}})
    EXPECT_EQ(ensure_model_capability(role, " ").message(), first + "\n" + kGuidance);
  EXPECT_EQ(peer->request_count(), 0u);

  // No proof: the probe runs (the stand-in's own answers pass chat only).
  EXPECT_TRUE(ensure_model_capability(RoleKind::front, "fresh").ok());
  EXPECT_GE(peer->request_count(), 2u);
  const auto probed = peer->request_count();
  EXPECT_TRUE(ensure_model_capability(RoleKind::front, "fresh").ok());
  EXPECT_EQ(peer->request_count(), probed);

  // A probe that cannot reach the runtime gives the re-probe message.
  peer->push(test::PeerReply::text(std::string(300, 'x'), 500));
  const auto refused = ensure_model_capability(RoleKind::front, "other");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.message().starts_with(
      "La preuve enregistrée ne correspond plus au modèle actuel. La nouvelle vérification n’a pas pu être faite. "
      "Vérifiez le modèle.\n" + std::string(kGuidance) + "\n"))
      << refused.message();
  EXPECT_EQ(refused.message().size() - refused.message().rfind('\n') - 1, 240u);
}

// A probe that timed out says nothing of what the model can do: the gate
// tries it again with the longer wait, a proof that only says it timed out
// is tried again too (never taken as the verdict), and a refusal after both
// tries is the Discussion role's own. The limits come through the seam:
// 300 ms for the first try's chat, 1.5 s for the tool turns, which a
// second try after a first that nothing answered waits 4 times.
TEST_F(CapabilityCommands, AProbeThatTimedOutIsTriedAgainWithALongerWait) {
  using namespace std::chrono_literals;
  set_probe_time_limits_for_tests(300ms, 1500ms);
  struct Reset {
    ~Reset() { set_probe_time_limits_for_tests(15s, 120s); }
  } reset;
  const auto late_ok = [] {
    auto reply = test::PeerReply::json(
        R"({"id":"c","object":"chat.completion","choices":[{"index":0,"message":{"role":"assistant","content":"OK"},)"
        R"("finish_reason":"stop"}]})");
    reply.delay = 1000ms;  // past the first try's limit, well within the second's
    return reply;
  };
  select(openai_selection("slow", "agent"));
  peer->push(test::PeerReply::silence());
  peer->push(late_ok());
  EXPECT_TRUE(ensure_model_capability(RoleKind::front, "slow").ok());
  auto proof = find_cached_capability(model_capability_cache_path(), "openai-compatible",
                                      capability_endpoint_fingerprint("openai-compatible", peer->base_url()), "slow");
  ASSERT_TRUE(proof);
  EXPECT_TRUE(proof->chat);
  EXPECT_NE(proof->reason, "MODEL_REQUEST_TIMEOUT");

  // Both tries unanswered: the Discussion role's own words, and the turn
  // still goes to the Discussion model (never the Agent's check instead).
  select(openai_selection("mute", "agent"));
  peer->push(test::PeerReply::silence());
  peer->push(test::PeerReply::silence());
  const auto refused = ensure_model_capability(RoleKind::front, "mute");
  EXPECT_EQ(refused.message(),
            std::string("Discussion : le modèle n’a pas répondu à temps, même avec un délai plus long.\n") + kGuidance);
  auto store = RuntimeStore::load(runtime_selection_path());
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(check_front_model_capability(*store));
  EXPECT_TRUE(front_model_takes_the_turn(*store));

  // That proof is no verdict: the next turn tries again, with the longer
  // wait at once (a late answer passes).
  const auto before = peer->request_count();
  peer->push(late_ok());
  EXPECT_TRUE(ensure_model_capability(RoleKind::front, "mute").ok());
  EXPECT_GT(peer->request_count(), before);

  // A proof that says no on its own leaves the turn to the Agent.
  seed("empty", {"EMPTY_MODEL_RESPONSE", false, false, false, false, false, false, false, false});
  select(openai_selection("empty", "agent"));
  store = RuntimeStore::load(runtime_selection_path());
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(front_model_takes_the_turn(*store));
}

// The wait of a second try: the tool turns' 120 s, stretched by the share
// of its limit that the first try's slowest answered turn took: a quarter
// or less keeps 120 s, a whole limit, or a first try of which nothing is
// known, gets the bound of 4 times. How busy the machine is plays no part.
TEST(ProbeRetryLimit, FitsWhatTheFirstTryMeasured) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<double> share;
    milliseconds limit;
  };
  for (const Case& c : {Case{std::nullopt, milliseconds(480000)}, Case{0.05, milliseconds(120000)},
                        Case{0.25, milliseconds(120000)}, Case{0.5, milliseconds(240000)},
                        Case{0.7, milliseconds(336000)}, Case{1.0, milliseconds(480000)}, Case{3.0, milliseconds(480000)}})
    EXPECT_EQ(probe_retry_limit(c.share), c.limit) << c.share.value_or(-1);
}

// A slow machine that is not busy: the model answers, but slowly (its
// first chat takes 70 % of its limit), and a tool turn of the first try
// gets no answer in time. The second try waits by that pace, 2.8 times the
// tool turns' limit, long enough for the tool call that comes 3.5 s after
// its question where that limit is 2 s; the same for a role's model on an
// endpoint and for a model file on the managed runtime. The limits come
// through the tool's clock seam: 3 s for a first try's chat, 2 s for the
// tool turns.
constexpr const char* kSlowLimits = "3000,2000";
const std::string kSlowTurns =
    R"([{"content":"OK","delay_ms":2100},{"hold":true},{"content":"OK","delay_ms":2100},)"
    R"({"content":"","tool_calls":[{"id":"call-1","name":"mvd_capability_probe","arguments":"{\"token\":\"probe\"}"}],)"
    R"("finish_reason":"tool_calls","delay_ms":3500},)"
    R"({"content":"","tool_calls":[{"id":"call-2","name":"mvd_capability_probe","arguments":"{\"token\":\"probe\"}"}],)"
    R"("finish_reason":"tool_calls"},{"content":"done"},{"content":"Red."}])";

TEST_F(CapabilityCommands, ASlowIdleMachinesRoleModelGetsTheTimeItsPaceCallsFor) {
  test::ScriptedAgentModel model;
  const auto turns = json::parse(kSlowTurns);
  ASSERT_TRUE(turns.ok() && turns->is_array());
  for (const json::Value& entry : turns->as_array()) {
    auto turn = test::agent_turn_from_json(entry);
    ASSERT_TRUE(turn);
    model.push(*turn);
  }
  select(model.selection_json("slow-agent"));
  test::LineProcess slow({MVD_IPC_TOOL, "--probe-limits-ms", kSlowLimits});
  const std::string probed =
      slow.ask(R"({"id":1,"cmd":"model_capability_probe","args":{"role":"agent"}})", 120000).value_or("<no answer>");
  EXPECT_NE(probed.find(R"("usable_as_coding_agent":true)"), std::string::npos) << probed;
  EXPECT_EQ(model.chat_count(), 7u);
  EXPECT_EQ(model.turns_left(), 0u);
}

TEST_F(CapabilityCommands, ASlowIdleMachinesModelFileIsTriedAgainByItsPace) {
  test::use_calibration_stand_in(dir / "data", env);
  test::write_file(dir / "data" / "stand-in" / "script.json", kSlowTurns);
  const std::string file = test::write_tiny_llama_gguf(dir / "data" / "models" / "slow.gguf").string();
  select(R"({"runtime_id":"mvd-local-gguf"})");
  test::LineProcess slow({MVD_IPC_TOOL, "--probe-limits-ms", kSlowLimits});
  const std::string probed = slow.ask(R"({"id":1,"cmd":"model_capability_probe_file","args":{"modelFile":")" + file +
                                          R"("}})",
                                      120000)
                                 .value_or("<no answer>");
  (void)slow.ask(R"({"id":2,"cmd":"local_model_force_stop","args":{"modelFile":")" + file + R"("}})", 30000);
  EXPECT_NE(probed.find(R"("usable_as_coding_agent":true)"), std::string::npos) << probed;
  EXPECT_NE(probed.find(R"("model_id":")" + file + "\""), std::string::npos) << probed;
}

// A local model's file deleted after it was chosen: its role says so,
// though the other role's file is there.
TEST_F(CapabilityCommands, ARoleWhoseLocalModelFileIsGoneSaysSo) {
  const std::string gone = (dir / "models" / "gone.gguf").string();
  const std::string here = (dir / "models" / "here.gguf").string();
  test::write_file(here, "GGUF");
  select(R"({"runtime_id":"mvd-local-gguf","front_role":{"runtime_id":"mvd-local-gguf","model_id":")" + gone +
         R"("},"agent_role":{"runtime_id":"mvd-local-gguf","model_id":")" + here + R"("}})");
  const std::string status = ask("model_capability_status");
  EXPECT_NE(status.find(R"("front":{"role":"front","model_id":")" + gone + R"(","state":"unavailable")"),
            std::string::npos)
      << status;
  // The words a start of that model gets (the runtime's file check), with
  // the code the role card's actions act on.
  EXPECT_NE(status.find(R"("detail":"Fichier GGUF introuvable.","detail_code":"model_missing"},"coding")"),
            std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("coding":{"role":"coding","model_id":")" + here + R"(","state":"unprobed")"),
            std::string::npos)
      << status;
}

TEST_F(CapabilityCommands, StatesAndProbesThroughTheTool) {
  EXPECT_EQ(ask("model_capability_status"),
            R"({"id":1,"ok":true,"value":{"front":)" + state("front", "", "unavailable") + R"(,"coding":)" +
                state("coding", "", "unavailable") + R"(,"vision":)" + state("vision", "", "unavailable") +
                R"(,"fast":)" + state("fast", "", "unavailable") + "}}");
  EXPECT_EQ(ask("model_capability_probe", R"({"role":"vision"})"), R"({"id":1,"ok":false,"error":"Vision non configurée"})");
  EXPECT_EQ(ask("model_capability_probe", R"({"role":"Front"})"), R"({"id":1,"ok":false,"error":"Runtime indisponible"})");
  EXPECT_EQ(ask("model_capability_probe", R"({"role":" front "})"),
            R"({"id":1,"ok":true,"value":)" + state("front", "", "unavailable") + "}");
  EXPECT_EQ(ask("model_capability_probe_file", R"({"modelFile":"  "})"),
            R"({"id":1,"ok":true,"value":)" + state("front", "", "unavailable") + "}");
  select(R"({"runtime_id":"ollama","front_role":{"runtime_id":"ollama","model_id":"m"},"fast_role":{"runtime_id":"","model_id":"small"},"fast_configured":true})");
  EXPECT_EQ(ask("model_capability_probe", R"({"role":"fast"})"), R"({"id":1,"ok":false,"error":"Runtime indisponible"})");
  EXPECT_NE(ask("model_capability_probe", "{}").find("invalid args `role`"), std::string::npos);

  // A probe of the front model on the stand-in: chat passes, tools do not.
  select(openai_selection("front-model"));
  const std::string probed = ask("model_capability_probe", R"({"role":"front"})");
  EXPECT_NE(probed.find(R"("role":"front","model_id":"front-model","state":"ready","chat":true)"), std::string::npos)
      << probed;
  EXPECT_NE(probed.find(R"("reason":"FORCED_TOOL_CHOICE_UNAVAILABLE")"), std::string::npos) << probed;
  const std::string status = ask("model_capability_status");
  EXPECT_NE(status.find(R"("front":{"role":"front","model_id":"front-model","state":"ready")"), std::string::npos)
      << status;
  EXPECT_NE(status.find(R"("coding":{"role":"coding","model_id":"m","state":"unprobed")"), std::string::npos) << status;

  // The list keeps version 4 entries only, in file order.
  auto cache = load_capability_cache(model_capability_cache_path());
  ASSERT_EQ(cache.entries.size(), 1u);
  CapabilityCacheEntry old = cache.entries[0];
  old.model_id = "old";
  old.probe_version = 3;
  cache.entries.insert(cache.entries.begin(), old);
  test::write_file(*model_capability_cache_path(), codec::to_pretty(cache));
  EXPECT_EQ(ask("model_capability_cache_list"),
            R"({"id":1,"ok":true,"value":[{"model_id":"front-model","usable_as_front":true,)"
            R"("usable_as_coding_agent":false,"vision":false,"tools":false,"probe_version":4}]})");
}

TEST_F(CapabilityCommands, AProbesPassIsShownReadyOnlyWhenItsProofWasKept) {
  const CapabilityOutcome front_only{"", true, false, false, false, false, true, false, false};
  const CapabilityOutcome no_chat{"MODEL_REQUEST_TIMEOUT", false, false, false, false, false, false, false, false};
  const RuntimeStore remote = RuntimeStore::make("openai-compatible", "", "", peer->base_url(), std::nullopt);
  RuntimeStore local = RuntimeStore::defaults();
  local.runtime_id = std::string(kLocalRuntimeId);
  seed("kept", front_only);
  const std::string not_kept = "Test terminé, mais sa preuve n’a pas été enregistrée : le modèle sera refusé tant qu’elle manque.";
  struct Case {
    const RuntimeStore* view;
    std::string model;
    CapabilityOutcome outcome;
    std::string state, detail;
  };
  for (const auto& c : std::vector<Case>{{&remote, "kept", front_only, "ready", ""},
                                         {&remote, "lost", front_only, "unprobed", not_kept},
                                         // no llama-server here: its stamp is unknown, so nothing was kept
                                         {&local, "/models/a.gguf", front_only, "unprobed", not_kept},
                                         {&remote, "lost", no_chat, "unavailable", ""}}) {
    const RoleCapabilityState s = capability_probe_state("front", c.model, *c.view, c.outcome);
    EXPECT_EQ(s.state, c.state) << c.model;
    if (c.detail == not_kept) EXPECT_EQ(s.detail, not_kept) << c.model;
    else EXPECT_NE(s.detail, not_kept) << c.model;
  }
}

}  // namespace
}  // namespace mvd
