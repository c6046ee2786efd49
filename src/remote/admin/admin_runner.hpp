// A confirmed administration change on the server behind an SSH workspace:
// the request checked again, a first session for five read-only preflight
// lines, the sudo form chosen from them, the plan built and checked, a
// second session running every step in turn, the outputs judged. The sudo
// password travels only on the standard input of the steps that need it.
#pragma once

#include <functional>
#include <string_view>

#include "platform/result.hpp"
#include "remote/admin/admin_plans.hpp"
#include "remote/admin/admin_requests.hpp"

namespace mvd {

inline constexpr std::chrono::seconds kPreflightCommandLimit{8};
inline constexpr std::chrono::seconds kPreflightBudget{29};  // no line starts after this many whole seconds

// The five preflight lines: os-release, id, sudo -n true, firewall-cmd
// --state, ufw status.
std::vector<std::string> admin_preflight_lines();

struct PreflightFacts {
  std::string distribution_id;
  SudoMode mode = SudoMode::none;
  bool other_firewall_active = false;
  bool ufw_available = false;
};

// From the entries the preflight appended, in order; a missing entry gives
// the value of "nothing seen".
PreflightFacts preflight_facts(const std::vector<StepOutput>& entries);

// The whole run; `stop` (may be empty) gives up at the next wake-up of
// either session, dropping it.
Result<AdminApplyResult> run_admin_mutation(std::string_view workspace, const ApplyBody& body,
                                            std::function<bool()> stop = {});

}  // namespace mvd
