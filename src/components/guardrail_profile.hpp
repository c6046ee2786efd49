// What the profile's guardrail choice amounts to right now: its label, its
// state word, a sentence for the user, and whether it is set up, can take
// part in execution, and must block execution when it fails. The mode is
// compared exactly (case and spaces count), so anything but the four mode
// names is an invalid guardrail that keeps execution locked.
#pragma once

#include <string>

#include "profiles/profile_document.hpp"

namespace mvd::components {

struct GuardrailProfileDescription {
  std::string label;
  std::string mode;   // off, basic, standard, external or invalid
  std::string state;  // UNVERIFIED, BASIC, STANDARD or FAIL_CLOSED
  std::string explanation;
  bool configured = false;
  bool operational = false;
  bool fail_closed = true;

  friend bool operator==(const GuardrailProfileDescription&, const GuardrailProfileDescription&) = default;
};

// Cannot fail.
GuardrailProfileDescription describe_guardrail_profile(const profile::GuardrailProfile& guardrail);

}  // namespace mvd::components
