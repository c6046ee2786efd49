// The short setting words the page sends with a front turn or an agent task:
// the interaction mode (exact lower-case names; anything else is a reader
// error), the work effort and native reasoning words (forgiving: trimmed,
// ASCII case folded; their readers live with the model clients' records in
// records/reasoning_settings), and the two checks made before a front
// turn runs: does the active profile allow the mode, is the runtime id known.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "profiles/profile_document.hpp"
#include "records/codec/codec.hpp"
#include "records/reasoning_settings.hpp"

namespace mvd {

enum class InteractionMode : std::uint8_t { agent, plan, debug, multitask, ask };

// "Agent", "Plan", "Debug", "Multitask", "Ask".
std::string_view interaction_mode_label(InteractionMode mode);

bool mode_allowed_by_profile(const profile::MvdProfile& profile, InteractionMode mode);
// "openai-compatible", "mvd-local-gguf" or "ollama", trimmed, ASCII case blind.
bool is_known_runtime_id(std::string_view runtime_id);

}  // namespace mvd

template <>
struct mvd::codec::EnumNames<mvd::InteractionMode> {
  static constexpr std::array<std::string_view, 5> names = {"agent", "plan", "debug", "multitask", "ask"};
};
