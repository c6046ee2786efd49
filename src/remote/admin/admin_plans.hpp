// An administration change as a plan of fixed, prefixed command lines with
// their time limits (look the service up, change, verify), and the judgment
// of what the server printed into the result the user sees. Also the status
// set every remote change result shares, and one executed step.
// Pure: no state, no lock, no I/O; the sudo password only masks.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/secret_text.hpp"
#include "records/codec/codec.hpp"
#include "remote/admin/admin_requests.hpp"
#include "remote/admin/command_allow_list.hpp"
#include "remote/ssh/remote_command.hpp"

namespace mvd {

enum class RemoteActionStatus : std::uint8_t {
  success,
  failed,
  partial,
  permission_denied,
  timeout,
  cancelled,
  unavailable,
  uncertified,
  confirmation_required,
  sudo_required,
};

}  // namespace mvd

template <>
struct mvd::codec::EnumNames<mvd::RemoteActionStatus> {
  static constexpr std::array<std::string_view, 10> names{
      "success",   "failed",      "partial",     "permission_denied",     "timeout",
      "cancelled", "unavailable", "uncertified", "confirmation_required", "sudo_required"};
};

namespace mvd {

struct AdminStep {
  std::string command;  // the complete line, sudo prefix included
  std::chrono::seconds time_limit{0};
  std::string phase;  // "lookup", "mutate" or "verify"
  bool needs_password = false;
};

// One entry of a run, in run order. A timed-out entry has empty texts and
// no exit status.
struct StepOutput {
  RemoteCommandOutput output;
  bool timed_out = false;
};

struct AdminApplyResult {
  RemoteActionStatus status = RemoteActionStatus::failed;
  std::string summary;
  std::vector<std::string> installed;
  std::vector<std::string> failed;
  bool verified = false;  // exactly when status is success
  std::string provider_firewall = "unknown";
  std::string excerpt;
  std::string action_id;
  std::vector<std::string> arguments;
  // Not written: sudo refused the password itself in some step, so the
  // runner forgets the remembered one.
  bool sudo_password_refused = false;

  static constexpr auto json_fields() {
    using R = AdminApplyResult;
    return codec::record<R>("AdminApplyResult", codec::field("status", &R::status),
                            codec::field("summary", &R::summary), codec::field("installed", &R::installed),
                            codec::field("failed", &R::failed), codec::field("verified", &R::verified),
                            codec::field("provider_firewall", &R::provider_firewall),
                            codec::field("excerpt", &R::excerpt), codec::field("action_id", &R::action_id),
                            codec::field("arguments", &R::arguments));
  }
  friend bool operator==(const AdminApplyResult&, const AdminApplyResult&) = default;
};

inline constexpr std::size_t kAdminExcerptChars = 400;

// The lookup step (service actions), the mutate step and the verify steps,
// or the French text of the refusal.
Result<std::vector<AdminStep>> build_admin_plan(std::string_view distribution_id, SudoMode mode,
                                                const AdminAction& action, bool other_firewall_active,
                                                bool ufw_available);

// What the mutation session receives of a plan.
std::vector<MutationStep> admin_mutation_steps(const std::vector<AdminStep>& plan);

// The i-th output belongs to the i-th step; the summary and the excerpt
// come back with the password masked.
AdminApplyResult evaluate_admin_run(const AdminAction& action, const std::vector<AdminStep>& plan,
                                    const std::vector<StepOutput>& outputs, const platform::SecretText& password);

// Each output's stdout, a blank and its stderr, joined with blanks, masked,
// then cut to 400 characters (the mask is never split).
std::string admin_output_excerpt(const std::vector<StepOutput>& outputs, const platform::SecretText& password);

// The trimmed stdout equals the state, or else the trimmed stderr does.
bool service_state_matches(std::string_view expected, const StepOutput& output);

// Some line of "ufw status" reads, word by word, the rule, optionally
// "(v6)", then "ALLOW" (an inbound rule: "ALLOW IN" counts, "ALLOW OUT"
// and "ALLOW FWD" do not).
bool ufw_rule_present(std::string_view rule, std::string_view stdout_text);

std::string admin_apply_result_to_json(const AdminApplyResult& result);

// An output's stdout, one blank and its stderr, ASCII letters made small:
// the text the failure checks search, made in one copy.
std::string lowered_joined_text(const RemoteCommandOutput& out);
void lower_ascii_in_place(std::string& text);

}  // namespace mvd
