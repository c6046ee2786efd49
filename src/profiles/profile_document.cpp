/*
 * Connects MvdProfile to the JSON codec, one codec call per function; values are not judged here,
 * so callers run validate_profile themselves.
 */
#include "profiles/profile_document.hpp"

namespace mvd::profile {

Result<MvdProfile> MvdProfile::from_json(std::string_view text) { return codec::from_text<MvdProfile>(text); }

Result<MvdProfile> MvdProfile::from_command_arg(const json::Value& value) {
  return codec::from_value<MvdProfile>(value);
}

std::string MvdProfile::to_json() const { return codec::to_compact(*this); }

std::string MvdProfile::to_json_pretty() const { return codec::to_pretty(*this); }

}  // namespace mvd::profile
