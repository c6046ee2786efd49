/*
 * Turns modes into display words and decides by plain lookups whether a mode or runtime may be
 * used, with no state and no error path: a refusal is just false.
 */
#include "agent/front/interaction_settings.hpp"

#include <algorithm>

#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

std::string_view interaction_mode_label(InteractionMode mode) {
  // Indexed by the enumerator's value, so the order must follow InteractionMode and a new mode
  // needs its label here.
  static constexpr std::array<std::string_view, 5> kLabels = {"Agent", "Plan", "Debug", "Multitask", "Ask"};
  return kLabels[static_cast<std::size_t>(mode)];
}

bool mode_allowed_by_profile(const profile::MvdProfile& profile, InteractionMode mode) {
  const auto listed = [&](std::string_view word) {
    // Only the profile's entry is folded, so the word passed in must already be lower case.
    return std::any_of(profile.agent.supported_modes.begin(), profile.agent.supported_modes.end(),
                       [&](const std::string& entry) { return platform::ascii_lower(entry) == word; });
  };
  const auto& modes = profile.modes;
  const auto& can = profile.agent.capabilities;
  switch (mode) {
    case InteractionMode::agent: return modes.agent && listed("agent");
    case InteractionMode::plan: return modes.plan && listed("plan") && can.plan;
    case InteractionMode::debug: return modes.debug && listed("debug") && can.debug;
    case InteractionMode::multitask:
      return modes.multitask && listed("multitask") && can.multitask && profile.front.capabilities.multitask;
    // Ask depends on its one switch; neither supported_modes nor the capabilities can refuse it.
    case InteractionMode::ask: return modes.ask;
  }
  return false;
}

bool is_known_runtime_id(std::string_view runtime_id) {
  const std::string id = platform::ascii_lower(trim_unicode_space(runtime_id));
  return id == "openai-compatible" || id == "mvd-local-gguf" || id == "ollama";
}

}  // namespace mvd
