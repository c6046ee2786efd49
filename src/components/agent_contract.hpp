// The agent component contract every agent task passes before its tool
// loop starts: the request's identity, workspace and mode are checked, the
// components the profile asks for are matched against what is available,
// the agent provider is resolved into a plan, the guardrail resolution
// judges it, and the answer is a status with a reason, a mutation authority
// and a ready flag. For the modes that may change files the execution
// authorization then decides. Pure: nothing is started, written or kept.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "components/agent_providers.hpp"
#include "components/guardrail_resolution.hpp"

namespace mvd::components {

enum class ContractStatus : std::uint8_t {
  READY,
  BLOCKED,
  DECISION_REQUIRED,
  UNAVAILABLE,
  UNVERIFIED,
  READONLY,
  ACCEPTED,
  REJECTED,
  FAILED
};
std::string_view contract_status_name(ContractStatus status);
// "MULTITASK" and so on: the task result's form of a mode.
std::string task_mode_upper_name(TaskMode mode);

// By index: 0 code change, 1 plan, 2 debug, 3 review, 4 multitask, 5 tools,
// 6 plan may mutate, 7 may run without a guardrail.
using HostCapabilities = std::array<bool, 8>;

struct AgentContractRequest {
  std::optional<std::string> workspace;
  std::string request_id;  // trimmed by the caller
  std::string task_text;   // trimmed by the caller
  ProfilePreferences preferences;
  std::optional<std::string> task_id;
  TaskMode mode = TaskMode::ask;
  std::vector<AvailableComponent> available;
  std::vector<AgentManifest> agent_manifests;
  std::vector<const AgentProvider*> providers;
  HostCapabilities host{};
  GuardrailPolicy policy;
  std::vector<GuardrailManifest> guardrail_manifests;
  std::vector<ExternalGuardrailAdapter> adapters;
  std::vector<InstalledComponent> installations;
};

struct RequiredComponent {
  std::string id;
  std::string_view role;  // "front", "coding", "agent" or "guardrail"
  ComponentType kind{};
  friend bool operator==(const RequiredComponent&, const RequiredComponent&) = default;
};

struct RoleSelection {
  std::string front_model;
  std::string coding_model;
  std::string front_effort;
  std::string coding_effort;
  std::vector<RequiredComponent> missing;
  std::optional<std::string> agent;
  GuardrailChoice guardrail;
  ModeFlags modes;
};

struct AgentPlan {
  std::string agent_id;
  PlanRequest request;
  std::vector<std::string> texts;
  std::string guardrail_mode;
  std::optional<std::string> workspace;
  std::optional<std::string> coding_model;
  bool may_mutate = false;
  bool resolved = true;
  bool foreign_plan = false;  // the authorization requires it clear
  TaskMode mode = TaskMode::ask;
};

struct AgentContractResult {
  std::string request_id;
  std::string reason;
  std::string mutation_authority;  // "none" or "required"
  std::optional<std::string> task_id;
  std::optional<AgentPlan> plan;
  std::optional<GuardrailOutcome> guardrail;
  bool ready = false;
  TaskMode mode = TaskMode::ask;
  ContractStatus status = ContractStatus::FAILED;
  GuardrailVerdict verdict = GuardrailVerdict::FAILED;
};

enum class AuthorizationState : std::uint8_t {
  PREPARED,
  PREPARED_UNVERIFIED,
  BLOCKED,
  DECISION_REQUIRED,
  UNAVAILABLE,
  POLICY_DENIED,
  GUARDRAIL_REQUIRED,
  AUTHORITATIVE_VERDICT_REQUIRED,
  IDENTITY_MISMATCH,
  INVALID_WORKSPACE
};
std::string_view authorization_state_name(AuthorizationState state);

struct AuthorizationInput {
  std::optional<std::string> workspace;  // untrimmed
  std::string task_text;
  std::size_t provider_count = 0;
  AgentContractResult result;
  ModeFlags modes;
  HostCapabilities host{};
  // 0 must be set to execute, 1 prepares without a verdict, 2 forces the
  // not-authorized answer, 3 lets debug mutate.
  std::array<bool, 4> grants{};
  TaskMode mode = TaskMode::ask;
  bool prepare_permission = false;
  bool prepare_confirmed = false;
  bool multitask_permission = false;
};

struct PreparedExecution {
  std::string request_id;
  std::string task_id;
  std::string workspace;
  std::string agent_id;
  std::optional<std::string> coding_model;
  PlanRequest request;
  TaskMode mode = TaskMode::ask;
  AuthorizationState state = AuthorizationState::PREPARED;
  std::string reason;
};

struct AuthorizationOutcome {
  std::string request_id;
  std::optional<std::string> task_id;
  std::optional<std::string> agent_id;
  std::optional<std::string> coding_model;
  std::string reason;
  std::optional<PreparedExecution> prepared;
  bool mutation_considered = true;  // clear only in the read-only and review refusals
  TaskMode mode = TaskMode::ask;
  AuthorizationState state = AuthorizationState::BLOCKED;
  GuardrailVerdict verdict = GuardrailVerdict::FAILED;
};

AgentContractResult evaluate_agent_request(const AgentContractRequest& request);
AuthorizationOutcome authorize_agent_execution(const AuthorizationInput& input);

RoleSelection select_required_components(const ProfilePreferences& preferences,
                                         const std::vector<AvailableComponent>& available);
// Order code_change, plan, debug, review, multitask, tools.
std::array<bool, 6> grant_agent_capabilities(const AgentCapabilities& declared,
                                             const std::array<std::uint8_t, 6>& restrictions,
                                             const HostCapabilities& host, TaskMode mode, bool agent_flag,
                                             bool multitask_flag);
bool multitask_supported(const AgentContractRequest& request, std::string_view agent_id, bool multitask_flag);
Result<std::string> check_authorized_workspace(const std::optional<std::string>& workspace, const AgentPlan& plan);
std::string guardrail_mode_name(const GuardrailChoice& choice);

}  // namespace mvd::components
