/*
 * Maps a stored guardrail choice to the description shown to the user, by exact comparison of the
 * mode, with an execution-blocking result for any unknown mode.
 */
#include "components/guardrail_profile.hpp"

#include "records/unicode_space.hpp"

namespace mvd::components {

// The three closing booleans of each result are configured, operational and fail_closed, in that
// order.
GuardrailProfileDescription describe_guardrail_profile(const profile::GuardrailProfile& g) {
  const std::string& mode = g.mode;
  if (mode == "standard")
    return {"MVD Standard", "standard", "STANDARD",
            "MVD Standard reprend MVD Basic, puis vérifie le voisinage et un test ciblé lorsqu'il existe. Ce n'est "
            "jamais ACCEPTED.",
            true, true, true};
  if (mode == "basic")
    return {"MVD Basic", "basic", "BASIC",
            "MVD Basic vérifie le workspace, les secrets et les actions sensibles avant écriture. Ce n'est pas MVD "
            "Standard et ce n'est jamais ACCEPTED.",
            true, true, true};
  // This is the one mode whose fail_closed is false.
  if (mode == "off")
    return {"Disabled", "off", "UNVERIFIED",
            "Garde-fou désactivé par le profil. Un agent pourra terminer une tâche, mais Mirvalde ne devra jamais "
            "afficher ACCEPTED sans validation.",
            true, true, false};
  if (mode == "external") {
    // The label keeps the provider as stored; only its blankness is judged trimmed.
    const bool named = !is_blank(g.provider);
    // The view points into the profile's string, so nothing is copied until the explanation is
    // built. An endpoint of spaces alone counts as missing.
    const std::string_view endpoint =
        g.executable_or_endpoint ? trim_unicode_space(*g.executable_or_endpoint) : std::string_view();
    std::string explanation =
        endpoint.empty()
            ? "Garde-fou externe sélectionné, mais aucun executable/endpoint n'est configuré."
            : "Garde-fou externe configuré sur " + std::string(endpoint) +
                  ", mais son adapter d'exécution n'est pas encore connecté.";
    // Configured needs both a provider and an endpoint, yet operational stays false even then. A
    // provider stored as " x " counts as named and keeps its spaces in the label.
    return {named ? g.provider : "External / Custom", "external", "FAIL_CLOSED", std::move(explanation),
            named && !endpoint.empty(), false, true};
  }
  return {"Invalid guardrail profile", "invalid", "FAIL_CLOSED", "Mode de garde-fou invalide. Exécution bloquée.",
          false, false, true};
}

}  // namespace mvd::components
