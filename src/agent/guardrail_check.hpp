// The answer of a guardrail's check of one file change before it is written.
#pragma once

#include <string>

namespace mvd {

struct GuardrailCheck {
  enum class Kind { Allowed, ConfirmationRequired, Blocked };
  Kind kind = Kind::Allowed;
  std::string message;

  static GuardrailCheck allowed() { return {}; }
  static GuardrailCheck blocked(std::string m) { return {Kind::Blocked, std::move(m)}; }
  static GuardrailCheck confirm(std::string m) { return {Kind::ConfirmationRequired, std::move(m)}; }
};

}  // namespace mvd
