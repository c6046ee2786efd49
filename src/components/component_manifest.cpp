/*
 * Looks up a component type by its manifest name and tests whether the fields of a context or
 * effort declaration agree with each other; the tests answer only yes or no.
 */
#include "components/component_manifest.hpp"

#include <algorithm>

#include "records/unicode_space.hpp"

namespace mvd {

std::optional<ComponentType> component_type_from_name(std::string_view name) {
  return codec::enum_from_name<ComponentType>(name);
}

bool ContextDeclaration::is_consistent() const {
  if (choices.empty()) return false;
  auto listed = [&](std::uint32_t size) { return std::find(choices.begin(), choices.end(), size) != choices.end(); };
  if (!listed(default_size) || !listed(recommended) || !listed(max_supported)) return false;
  if (default_size > max_supported || recommended > max_supported) return false;
  // With max_supported 32, the choices 8, 16, 32 and 64 fail here because of the 64.
  return std::none_of(choices.begin(), choices.end(), [&](std::uint32_t c) { return c > max_supported; });
}

bool EffortDeclaration::is_consistent() const {
  // The choices are not looked at in this state, so blank or repeated ones pass.
  if (state == CapabilityState::Unsupported) return true;
  if (choices.empty()) return false;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (is_blank(choices[i])) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (choices[j] == choices[i]) return false;
  }
  return true;
}

}  // namespace mvd
