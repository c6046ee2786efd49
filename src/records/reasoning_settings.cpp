/*
 * Both readers trim Unicode space and lower ASCII letters only before matching whole words, so
 * accented capitals are not folded; any word outside the lists falls through to the last return.
 */
#include "records/reasoning_settings.hpp"

#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

EffortLevel parse_work_effort(std::string_view text) {
  const std::string word = platform::ascii_lower(trim_unicode_space(text));
  if (word == "fast" || word == "rapide") return EffortLevel::fast;
  if (word == "thorough" || word == "approfondi") return EffortLevel::thorough;
  if (word == "max") return EffortLevel::max;
  return EffortLevel::balanced;
}

NativeReasoning parse_native_reasoning(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return NativeReasoning::provider();
  const std::string word = platform::ascii_lower(trimmed);
  if (word == "provider" || word == "default") return NativeReasoning::provider();
  if (word == "disabled" || word == "off") return NativeReasoning::disabled();
  if (word == "enabled" || word == "on") return NativeReasoning::enabled();
  // Takes `trimmed`, not the lowered `word`: " Foo " is kept as "Foo", copied out of the caller's
  // view.
  return NativeReasoning::invalid(std::string(trimmed));
}

}  // namespace mvd
