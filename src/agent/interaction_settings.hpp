// The short setting words the page sends with a front turn or an agent task:
// the interaction mode (exact lower-case names; anything else is a reader
// error), the work effort and native reasoning words (forgiving: trimmed,
// ASCII case folded, unknown effort counts as balanced, unknown reasoning is
// kept so the caller can report it), and the two checks made before a front
// turn runs: does the active profile allow the mode, is the runtime id known.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "profiles/profile_document.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

enum class InteractionMode : std::uint8_t { agent, plan, debug, multitask, ask };

// "Agent", "Plan", "Debug", "Multitask", "Ask".
std::string_view interaction_mode_label(InteractionMode mode);

enum class EffortLevel : std::uint8_t { fast, balanced, thorough, max };

struct NativeReasoning {
  enum class Kind : std::uint8_t { provider, disabled, enabled, invalid };
  Kind kind = Kind::provider;
  std::string invalid_text;  // the trimmed word as received, for `invalid`

  friend bool operator==(const NativeReasoning&, const NativeReasoning&) = default;
};

EffortLevel parse_work_effort(std::string_view text);
NativeReasoning parse_native_reasoning(std::string_view text);

bool mode_allowed_by_profile(const profile::MvdProfile& profile, InteractionMode mode);
// "openai-compatible", "mvd-local-gguf" or "ollama", trimmed, ASCII case blind.
bool is_known_runtime_id(std::string_view runtime_id);

}  // namespace mvd

template <>
struct mvd::codec::EnumNames<mvd::InteractionMode> {
  static constexpr std::array<std::string_view, 5> names = {"agent", "plan", "debug", "multitask", "ask"};
};
