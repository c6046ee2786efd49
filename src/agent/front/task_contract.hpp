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

#include "agent/front/front_output.hpp"
#include "profiles/profile_document.hpp"
#include "records/codec/codec.hpp"
#include "records/plan_request.hpp"

namespace mvd {

struct FrontTurnRequest;

// The front turn's proposed task is the request a guardrail judges.
using TaskContract = PlanRequest;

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
