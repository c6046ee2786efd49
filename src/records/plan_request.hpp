// The request a guardrail judges and a front turn proposes: what the task
// is (mode, kind, workspace, the user's words, objective and lists), the
// models, agent and guardrail behind it, and what blocks its execution.
// Written with its members in declared order; the workspace is null when
// there is none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

struct PlanRequest {
  std::string schema_version = "1.0-preview";
  std::string task_id;
  std::string interaction_mode;
  std::string task_type;
  std::optional<std::string> workspace;
  std::string original_request;
  std::string objective;
  std::vector<std::string> preserve;
  std::vector<std::string> scope_hints;
  std::vector<std::string> validation;
  std::vector<std::string> subtasks;
  std::string coding_model;
  std::string profile_id;
  std::string agent;
  std::string guardrail_mode;
  std::string guardrail;  // the guardrail's mode name or label
  bool fail_closed = true;
  bool execution_enabled = false;
  std::vector<std::string> blockers;

  friend bool operator==(const PlanRequest&, const PlanRequest&) = default;
  static constexpr auto json_fields() {
    using P = PlanRequest;
    return codec::record<P>(
        "PlanRequest", codec::field("schema_version", &P::schema_version), codec::field("task_id", &P::task_id),
        codec::field("interaction_mode", &P::interaction_mode), codec::field("task_type", &P::task_type),
        codec::field("workspace", &P::workspace), codec::field("original_request", &P::original_request),
        codec::field("objective", &P::objective), codec::field("preserve", &P::preserve),
        codec::field("scope_hints", &P::scope_hints), codec::field("validation", &P::validation),
        codec::field("subtasks", &P::subtasks), codec::field("coding_model", &P::coding_model),
        codec::field("profile_id", &P::profile_id), codec::field("agent", &P::agent),
        codec::field("guardrail_mode", &P::guardrail_mode), codec::field("guardrail", &P::guardrail),
        codec::field("fail_closed", &P::fail_closed), codec::field("execution_enabled", &P::execution_enabled),
        codec::field("blockers", &P::blockers));
  }
};

}  // namespace mvd
