// Preview task contracts: blockers by mode and guardrail, ids, the adapter
// status and the 19-key order.
#include "agent/front/task_contract.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "agent/front/front_records.hpp"
#include "profiles/profile_checks.hpp"

namespace mvd {
namespace {

// Checks the preview contracts that build_task_contract makes from a turn request, a drafted task
// and a profile. Small builders supply the three with fixed texts, so a case varies just its mode,
// guardrail or id, and the expected blocker sentences repeat the names set in the profile here.
// The remaining tests cover the adapter status, id generation across threads, and the written
// JSON, which is compared as one string so that key order counts.
profile::MvdProfile profile_with(std::string agent_provider, std::string guardrail_mode) {
  auto p = profile::default_profile();
  p.agent.provider = std::move(agent_provider);
  p.agent.name = "Agent MVD";
  p.guardrail.mode = std::move(guardrail_mode);
  p.guardrail.provider = "Mon vérificateur";
  return p;
}

// The last message is the assistant's on purpose: the contract quotes the last message as the
// original request whatever its role, so the JSON test expects "Je regarde." and not the user's
// text.
FrontTurnRequest request(InteractionMode mode, std::string task_id = "") {
  FrontTurnRequest r;
  r.front_model = "front";
  r.coding_model = "coder";
  r.mode = mode;
  r.task_id = std::move(task_id);
  r.messages = {{"user", "Corrige le test"}, {"assistant", "Je regarde."}};
  return r;
}

FrontTaskDraft a_draft() {
  FrontTaskDraft d;
  d.task_type = "CODE_CHANGE";
  d.objective = "Réparer";
  return d;
}

const std::string kAgentBlocker = "Agent MVD n'est pas encore connecté à l'orchestrateur.";

TEST(TaskContract, BlockersByModeAndGuardrail) {
  struct Case {
    InteractionMode mode;
    std::string guardrail;
    std::vector<std::string> want;
  };
  // Plan and ask give one sentence of their own and add nothing for the agent or guardrail, even
  // with "external". The other modes start with the agent blocker, and an external guardrail adds
  // a second one naming its provider. Guardrail words are case-sensitive: "off" adds no blocker,
  // but "Off" counts as an invalid profile and does.
  const std::vector<Case> cases = {
      {InteractionMode::plan, "external", {"Plan est non-mutant par conception."}},
      {InteractionMode::ask, "Off", {"Ask est strictement en lecture seule."}},
      {InteractionMode::agent, "off", {kAgentBlocker}},
      {InteractionMode::agent, "standard", {kAgentBlocker}},
      {InteractionMode::multitask, "basic", {kAgentBlocker}},
      {InteractionMode::agent, "external",
       {kAgentBlocker, "Mon vérificateur n'est pas encore connecté au moteur d'exécution/validation."}},
      {InteractionMode::debug, "Off",
       {kAgentBlocker, "Invalid guardrail profile n'est pas encore connecté au moteur d'exécution/validation."}},
  };
  for (const auto& c : cases) {
    const auto contract = build_task_contract(request(c.mode, "t"), a_draft(), profile_with("mvd-native", c.guardrail));
    EXPECT_EQ(contract.blockers, c.want) << interaction_mode_label(c.mode) << " / " << c.guardrail;
    EXPECT_FALSE(contract.execution_enabled);
  }
}

TEST(TaskContract, AdapterStatus) {
  for (std::string provider : {"forgecode", "ForgeCode", "FORGECODE"}) {
    const auto s = agent_adapter_status({provider, "x", {}, {}});
    EXPECT_EQ(s.message, "Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3.") << provider;
    EXPECT_FALSE(s.connected);
  }
  // The name alone is enough: the provider differs here, yet the message is the same as for a
  // matching provider.
  EXPECT_EQ(agent_adapter_status({"mvd-native", "forgeCode", {}, {}}).message,
            "Adapter non connecté : aucune exécution de code depuis Mirvalde 0.2.3.");
  const auto other = agent_adapter_status({"mvd-native", "Natif", {}, {}});
  EXPECT_EQ(other.message, "Adapter mvd-native configuré par profil, mais pas encore implémenté/connecté.");
  EXPECT_FALSE(other.connected);
  EXPECT_EQ(other.provider, "mvd-native");
  EXPECT_EQ(other.name, "Natif");
}

TEST(TaskContract, TaskIds) {
  // A supplied id is kept once trimmed; the blank one below counts as absent and gets a generated
  // id.
  EXPECT_EQ(build_task_contract(request(InteractionMode::agent, "  task_1_9 "), a_draft(), profile::default_profile())
                .task_id,
            "task_1_9");
  const auto generated =
      build_task_contract(request(InteractionMode::agent, " \t "), a_draft(), profile::default_profile()).task_id;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(generated.rfind("task_", 0), 0u) << generated;

  // Same millisecond, distinct counter values.
  const std::string a = contract_task_id_at(42), b = contract_task_id_at(42);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("task_42_", 0), 0u);

  // All 8 x 500 = 4000 ids are asked for with the same millisecond, so only the counter can tell
  // them apart. The set drops duplicates, and a size below 4000 would reveal a repeated value.
  constexpr int kThreads = 8, kEach = 500;
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each thread appends to its own inner vector, and the outer one was sized beforehand, so
      // the test needs no lock. The joins must come before the merge reads them.
      for (int i = 0; i < kEach; ++i) ids[t].push_back(contract_task_id_at(7));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(TaskContract, WritesNineteenKeysInOrder) {
  auto r = request(InteractionMode::debug, "task_5_1");
  r.workspace = "/home/u/projet";
  FrontTaskDraft d = a_draft();
  // Items are trimmed and blank ones dropped, which leaves ["l'API"] in the JSON.
  d.preserve = {"  l'API  ", "", "   "};
  d.scope_hints = {"src/"};
  d.validation_intent = {"ctest"};
  d.subtasks = {"un", "deux"};
  // The contract has no key for the question; the exact comparison below would fail if it were
  // carried over.
  d.clarification_question = "non copiée";
  auto p = profile_with("mvd-native", "standard");
  p.id = "local-universal";
  const auto c = build_task_contract(r, d, p);
  EXPECT_EQ(codec::to_compact(c),
            R"({"schema_version":"1.0-preview","task_id":"task_5_1","interaction_mode":"Debug","task_type":"CODE_CHANGE",)"
            R"("workspace":"/home/u/projet","original_request":"Je regarde.","objective":"Réparer","preserve":["l'API"],)"
            R"("scope_hints":["src/"],"validation":["ctest"],"subtasks":["un","deux"],"coding_model":"coder",)"
            R"("profile_id":"local-universal","agent":"Agent MVD","guardrail_mode":"standard","guardrail":"MVD Standard",)"
            R"("fail_closed":true,"execution_enabled":false,"blockers":["Agent MVD n'est pas encore connecté à l'orchestrateur."]})");
  // Without messages the original request is empty, not an error, and a missing workspace keeps
  // its key with a null value. Guardrail "off" also turns fail_closed to false, where "standard"
  // gave true.
  r.messages.clear();
  r.workspace.reset();
  const auto empty = build_task_contract(r, d, profile_with("mvd-native", "off"));
  EXPECT_EQ(empty.original_request, "");
  EXPECT_FALSE(empty.workspace);
  EXPECT_EQ(empty.guardrail, "Disabled");
  EXPECT_FALSE(empty.fail_closed);
  EXPECT_NE(codec::to_compact(empty).find(R"("workspace":null)"), std::string::npos);
}

}  // namespace
}  // namespace mvd
