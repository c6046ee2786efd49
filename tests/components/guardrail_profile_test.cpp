// What the profile's guardrail amounts to for the turns that decide whether
// execution stays locked.
#include <gtest/gtest.h>

#include <vector>

#include "components/guardrail_profile.hpp"

namespace mvd {
namespace {

using components::describe_guardrail_profile;
using components::GuardrailProfileDescription;
using profile::GuardrailProfile;

// Rows compare whole descriptions, so changing any field, even the French wording, fails them. For
// the built-in modes the provider has no effect: "standard" with provider "ignored" is still
// labelled "MVD Standard".
TEST(DescribeGuardrailProfile, ByExactMode) {
  // Shared by the "Basic", " off" and empty modes. An unrecognised mode is blocked, not replaced
  // by a default, even when the provider reads "MVD Basic".
  const std::string invalid = "Mode de garde-fou invalide. Exécution bloquée.";
  // Expected in external mode without a usable path. Three spaces and an absent value both give
  // it, so a blank path counts as missing.
  const std::string unset = "Garde-fou externe sélectionné, mais aucun executable/endpoint n'est configuré.";
  struct Case {
    GuardrailProfile in;
    GuardrailProfileDescription out;
  };
  // In the external rows the path is trimmed (" /opt/check " is shown as "/opt/check") but a
  // non-blank provider keeps its spaces. A blank provider such as " \t" falls back to "External /
  // Custom" and turns the first trailing flag false, although a path is set.
  const std::vector<Case> cases = {
      {{"standard", "ignored", std::nullopt, false},
       {"MVD Standard", "standard", "STANDARD",
        "MVD Standard reprend MVD Basic, puis vérifie le voisinage et un test ciblé lorsqu'il existe. Ce n'est jamais "
        "ACCEPTED.",
        true, true, true}},
      {{"basic", "", std::nullopt, true},
       {"MVD Basic", "basic", "BASIC",
        "MVD Basic vérifie le workspace, les secrets et les actions sensibles avant écriture. Ce n'est pas MVD "
        "Standard et ce n'est jamais ACCEPTED.",
        true, true, true}},
      {{"off", "Disabled", std::nullopt, true},
       {"Disabled", "off", "UNVERIFIED",
        "Garde-fou désactivé par le profil. Un agent pourra terminer une tâche, mais Mirvalde ne devra jamais "
        "afficher ACCEPTED sans validation.",
        true, true, false}},
      // Case and spaces count: these are no mode at all.
      {{"Basic", "MVD Basic", std::nullopt, true},
       {"Invalid guardrail profile", "invalid", "FAIL_CLOSED", invalid, false, false, true}},
      {{" off", "", std::nullopt, false},
       {"Invalid guardrail profile", "invalid", "FAIL_CLOSED", invalid, false, false, true}},
      {{"", "", std::nullopt, false}, {"Invalid guardrail profile", "invalid", "FAIL_CLOSED", invalid, false, false, true}},
      // External: the provider as stored names it; configured needs both.
      {{"external", " Mon outil ", " /opt/check ", false},
       {" Mon outil ", "external", "FAIL_CLOSED",
        "Garde-fou externe configuré sur /opt/check, mais son adapter d'exécution n'est pas encore connecté.", true,
        false, true}},
      {{"external", "Mon outil", "   ", false}, {"Mon outil", "external", "FAIL_CLOSED", unset, false, false, true}},
      {{"external", "Mon outil", std::nullopt, false},
       {"Mon outil", "external", "FAIL_CLOSED", unset, false, false, true}},
      {{"external", " \t", "/opt/check", false},
       {"External / Custom", "external", "FAIL_CLOSED",
        "Garde-fou externe configuré sur /opt/check, mais son adapter d'exécution n'est pas encore connecté.", false,
        false, true}},
  };
  for (const auto& c : cases) {
    const auto d = describe_guardrail_profile(c.in);
    // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row; the
    // streamed mode and provider tell which row it was.
    EXPECT_EQ(d, c.out) << "mode '" << c.in.mode << "' provider '" << c.in.provider << "': " << d.label << " / "
                        << d.explanation;
  }
}

}  // namespace
}  // namespace mvd
