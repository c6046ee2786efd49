// The preview task contract built from one normalized task draft: the task
// as the orchestrator would receive it (mode, workspace, request, the draft's
// objective and cleaned lists, the profile's models, agent and guardrail)
// with the reasons that keep it from running. A contract never enables
// execution in this version. Generated ids are "task_<ms>_<n>", n from one
// process-wide atomic counter starting at 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/front_output.hpp"
#include "profiles/profile_document.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct FrontTurnRequest;

struct TaskContract {
  std::string schema_version = "1.0-preview";
  std::string task_id;
  std::string interaction_mode;  // the mode's label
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
  std::string guardrail;  // the guardrail description's label
  bool fail_closed = true;
  bool execution_enabled = false;
  std::vector<std::string> blockers;

  friend bool operator==(const TaskContract&, const TaskContract&) = default;
  static constexpr auto json_fields() {
    using C = TaskContract;
    return codec::record<C>(
        "TaskContract", codec::field("schema_version", &C::schema_version), codec::field("task_id", &C::task_id),
        codec::field("interaction_mode", &C::interaction_mode), codec::field("task_type", &C::task_type),
        codec::field("workspace", &C::workspace), codec::field("original_request", &C::original_request),
        codec::field("objective", &C::objective), codec::field("preserve", &C::preserve),
        codec::field("scope_hints", &C::scope_hints), codec::field("validation", &C::validation),
        codec::field("subtasks", &C::subtasks), codec::field("coding_model", &C::coding_model),
        codec::field("profile_id", &C::profile_id), codec::field("agent", &C::agent),
        codec::field("guardrail_mode", &C::guardrail_mode), codec::field("guardrail", &C::guardrail),
        codec::field("fail_closed", &C::fail_closed), codec::field("execution_enabled", &C::execution_enabled),
        codec::field("blockers", &C::blockers));
  }
};

// The state of the agent adapter the profile names; never connected yet.
struct AgentAdapterStatus {
  std::string provider;
  std::string name;
  std::string message;
  bool connected = false;

  friend bool operator==(const AgentAdapterStatus&, const AgentAdapterStatus&) = default;
};

AgentAdapterStatus agent_adapter_status(const profile::AgentProfile& agent);

// "task_" + milliseconds since 1970 (0 before) + "_" + the next counter value.
std::string new_contract_task_id();
// The same text for a given clock reading, taking the next counter value.
std::string contract_task_id_at(std::uint64_t unix_ms);

// Why a contract of this mode cannot run, in order.
std::vector<std::string> task_contract_blockers(InteractionMode mode, const AgentAdapterStatus& adapter,
                                                const profile::GuardrailProfile& guardrail);

// Cannot fail.
TaskContract build_task_contract(const FrontTurnRequest& request, const FrontTaskDraft& draft,
                                 const profile::MvdProfile& profile);

}  // namespace mvd
