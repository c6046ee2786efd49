// The built-in default profile and the check every profile passes before it
// is stored, exported or handed out from the active file. The check refuses
// a profile without the members the system cannot work without (its five
// messages are shown to the user unchanged) and otherwise returns a cleaned
// copy: texts trimmed and bounded, lists bounded, sorted and without
// repeats, context sizes and effort levels in range, the guardrail made
// consistent with its mode, the resource policy reduced to known values.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "profiles/profile_document.hpp"

namespace mvd::profile {

// A new default profile on each call; it is written as built, unchecked.
MvdProfile default_profile();

// Pure; the first failing test gives its message.
Result<MvdProfile> validate_profile(MvdProfile profile);

// List operations of the checks; each keeps the order of what remains.
// Entries whose ASCII-lower-cased text is one of `words`, as written.
std::vector<std::string> retain_allowed_words(std::vector<std::string> list,
                                              const std::array<std::string_view, 4>& words);
// Each entry ASCII-lower-cased.
std::vector<std::string> lowercase_strings(std::vector<std::string> list);
// Each entry trimmed of Unicode white space and cut to `chars` characters;
// entries left empty are dropped.
std::vector<std::string> clean_string_list(std::vector<std::string> list, std::size_t chars);

}  // namespace mvd::profile
