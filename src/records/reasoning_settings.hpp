// The work effort and native-reasoning words the page sends with a front
// turn or a task, read into the two choices the model clients act on.
// Neither reader fails: an unknown effort is balanced, an unknown reasoning
// word is kept (trimmed, in its own case) so the caller can report it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mvd {

// In increasing order; the index is the budget table's column.
enum class EffortLevel : std::uint8_t { fast = 0, balanced = 1, thorough = 2, max = 3 };

struct NativeReasoning {
  enum class Choice : std::uint8_t { provider, disabled, enabled, invalid };
  Choice choice = Choice::provider;
  std::string text;  // the trimmed word, only for `invalid`

  static NativeReasoning provider() { return {}; }
  static NativeReasoning disabled() { return {Choice::disabled, {}}; }
  static NativeReasoning enabled() { return {Choice::enabled, {}}; }
  static NativeReasoning invalid(std::string word) { return {Choice::invalid, std::move(word)}; }
  friend bool operator==(const NativeReasoning&, const NativeReasoning&) = default;
};

// "fast"/"rapide", "thorough"/"approfondi", "max" (ASCII case ignored,
// trimmed); anything else, the empty text included, is balanced.
EffortLevel parse_work_effort(std::string_view text);
// "provider"/"default", "disabled"/"off", "enabled"/"on"; empty is provider.
NativeReasoning parse_native_reasoning(std::string_view text);

}  // namespace mvd
