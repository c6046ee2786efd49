// Role readiness from capability proofs: checks and their refusals, the
// per-role states and their details, and the model id of a role.
#include <gtest/gtest.h>

#include "models/capability/role_readiness.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

// Ends the texts of capability_failure_message and capability_reprobe_message. The `message` field
// of a check does not carry it, as the plain comparisons below show.
constexpr const char* kGuidance = "Vérifiez les capacités du modèle avec « Tester le modèle ».";

// Fills the outcome by position: `agent` sets the four tool flags as well as the coding-agent
// flag. For example flags(true, true, false, false) gives chat and front true and the other six
// false. The flags are all bools, so a change in the order of the struct's fields would still
// compile and has to be followed here.
CapabilityOutcome flags(bool chat, bool front, bool agent, bool vision, std::string reason = "") {
  return {std::move(reason), chat, agent, agent, agent, agent, front, agent, vision};
}

TEST(RoleReadiness, ChecksAllowOrSayWhyWithTheGuidance) {
  EXPECT_EQ(check_role_capability(flags(true, true, false, false), RoleKind::front, "m").state, "allowed");
  // A blank model id gives "unverified" even when every flag is true: the proof has no model to
  // belong to.
  EXPECT_EQ(check_role_capability(flags(true, true, true, true), RoleKind::front, " ").state, "unverified");
  // Chat works here but the front flag is false, and the check goes by the front flag.
  auto front = check_role_capability(flags(true, false, false, false), RoleKind::front, "m");
  EXPECT_EQ(capability_failure_message(RoleKind::front, front),
            std::string("Ce modèle n’est pas compatible avec le rôle Discussion.\n") + kGuidance);
  CapabilityOutcome almost = flags(true, true, true, false);
  // The four tool flags stay true, so this shows that the check follows the final agent verdict
  // and not the single tool results.
  almost.usable_as_coding_agent = false;
  auto agent = check_role_capability(almost, RoleKind::agent, "m");
  EXPECT_EQ(agent.state, "incompatible");
  EXPECT_EQ(agent.message, "Ce modèle ne prend pas en charge les outils requis par l’Agent.");
  // With a known reason the general sentence about tools gives way to one that names the cause.
  agent = check_role_capability(flags(true, true, false, false, "MODEL_REQUEST_TIMEOUT"), RoleKind::agent, "m");
  EXPECT_EQ(capability_failure_message(RoleKind::agent, agent),
            std::string("Agent non compatible : le modèle n’a pas répondu à temps.\n") + kGuidance);
  // The same reason code is worded differently for the front role, which mentions the longer time
  // limit.
  EXPECT_EQ(capability_failure_message(RoleKind::front,
                                       check_role_capability(flags(false, false, false, false, "MODEL_REQUEST_TIMEOUT"),
                                                             RoleKind::front, "m")),
            std::string("Discussion : le modèle n’a pas répondu à temps, même avec un délai plus long.\n") + kGuidance);
  // No outcome at all means unverified, which is told apart from a failed proof.
  EXPECT_EQ(capability_failure_message(RoleKind::agent, check_role_capability(std::nullopt, RoleKind::agent, "m")),
            std::string("Agent : compatibilité non vérifiée\n") + kGuidance);
  EXPECT_EQ(check_role_capability(flags(true, true, true, false), RoleKind::vision, "m").message,
            "Ce modèle ne prend pas en charge les images.");
  // The blank argument leaves no trace in the text.
  EXPECT_EQ(capability_reprobe_message("  "),
            std::string("La preuve enregistrée ne correspond plus au modèle actuel. La nouvelle vérification n’a pas pu "
                        "être faite. Vérifiez le modèle.\n") +
                kGuidance);
}

TEST(RoleReadiness, StatesAndDetailsPerRole) {
  struct Case {
    std::string role;
    CapabilityOutcome outcome;
    std::string state, detail;
  };
  // The state follows chat first: without it a role is "unavailable". With it, front, fast and
  // agent are "ready" even when the front or agent flag is false, while coding and vision also
  // need their own flag or become "incompatible". The detail is separate from the state, so a
  // "ready" row can still explain why the model cannot serve as an agent. PROSE_NOT_A_TOOL has no
  // sentence of its own, so the general one is expected, or none when chat failed.
  const Case cases[] = {
      {"front", flags(true, false, false, false), "ready", "Ce modèle ne prend pas en charge les outils requis par l’Agent."},
      {"fast", flags(true, false, false, false), "ready", "Ce modèle ne prend pas en charge les outils requis par l’Agent."},
      {"coding", flags(true, true, true, true, "PROSE_NOT_A_TOOL"), "ready", ""},
      {"coding", flags(true, true, false, false, "PROSE_NOT_A_TOOL"), "incompatible",
       "Ce modèle ne prend pas en charge les outils requis par l’Agent."},
      {"coding", flags(false, false, false, false, "PROSE_NOT_A_TOOL"), "unavailable", ""},
      {"coding", flags(true, true, false, false, "TOOL_CONTINUATION_FAILED"), "incompatible",
       "Agent non compatible : le modèle ne poursuit pas correctement après un appel d’outil."},
      {"vision", flags(true, true, true, false), "incompatible", "Ce modèle ne prend pas en charge les images."},
      {"vision", flags(false, false, false, false), "unavailable", "Ce modèle ne prend pas en charge les images."},
      {"agent", flags(true, true, false, false, "FORCED_TOOL_CHOICE_UNAVAILABLE"), "ready",
       "Agent non compatible : le modèle n’accepte pas la sélection d’outil."},
      // A Discussion or Rapide model that did not chat is told in its own
      // role's words, never in the agent check's.
      {"front", flags(false, false, false, false, "MODEL_REQUEST_TIMEOUT"), "unavailable",
       "Discussion : le modèle n’a pas répondu à temps, même avec un délai plus long."},
      {"fast", flags(false, false, false, false, "MODEL_REQUEST_TIMEOUT"), "unavailable",
       "Discussion : le modèle n’a pas répondu à temps, même avec un délai plus long."},
      {"front", flags(false, false, false, false, "EMPTY_MODEL_RESPONSE"), "unavailable",
       "Ce modèle n’est pas compatible avec le rôle Discussion."},
      {"coding", flags(false, false, false, false, "MODEL_REQUEST_TIMEOUT"), "unavailable",
       "Agent non compatible : le modèle n’a pas répondu à temps."},
  };
  for (const auto& c : cases) {
    const auto s = role_state_from_capability(c.role, "m", c.outcome);
    // Roles repeat in the table, so the reason is printed too, to tell the failing row.
    EXPECT_EQ(s.state, c.state) << c.role << " " << c.outcome.reason;
    EXPECT_EQ(s.detail, c.detail) << c.role << " " << c.outcome.reason;
  }
}

TEST(RoleReadiness, TheModelIdOfARole) {
  // The front model is "f", the coding model is a single space, and vision and fast are left
  // unset.
  RuntimeStore store = RuntimeStore::make("ollama", "f", " ", "", std::nullopt);
  EXPECT_EQ(*role_model_id(store, "front"), "f");
  // The blank id comes back untouched. Rejecting blanks is left to the checks, as the front check
  // below does.
  EXPECT_EQ(*role_model_id(store, "coding"), " ");
  EXPECT_EQ(role_model_id(store, "vision").message(), "Vision non configurée");
  EXPECT_EQ(role_model_id(store, "fast").message(), "Mode Rapide indisponible — configurez un modèle rapide compatible.");
  // Role names are matched by exact case; an unknown one gets the runtime message, not a message
  // about a missing model.
  EXPECT_EQ(role_model_id(store, "Front").message(), "Runtime indisponible");
  EXPECT_FALSE(check_front_model_capability(RuntimeStore::make("ollama", " ", "", "", std::nullopt)));
  // The binding names the model "small", but its empty first field is enough to make it count as
  // not configured.
  EXPECT_EQ(check_fast_model_capability(store, RoleBinding{"", "small"}).message(),
            "Mode Rapide indisponible — configurez un modèle rapide compatible.");
}

}  // namespace
}  // namespace mvd
