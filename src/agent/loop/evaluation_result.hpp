// RuntimeEvaluationResult: what `runtime_task_evaluate` answers for one task
// contract, the page's only view of what the agent did. Every one of its 33
// keys is written every time, in the declared order; the nested records go
// through their owners' own writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/tasks/controlled_command.hpp"
#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/tool_trace.hpp"
#include "records/change_set.hpp"
#include "records/codec/codec.hpp"
#include "records/context_usage.hpp"
#include "records/view_records.hpp"

namespace mvd {

// The guardrail summary and the candidate's file list are the page's view
// records.
using GuardrailSummary = GuardrailStatusView;
using CandidateFileSummary = CandidateFileView;

struct RuntimeEvaluationResult {
  std::string request_id;
  std::optional<std::string> task_id;
  std::string state;
  std::string mode;  // "ASK", "PLAN", "DEBUG", "AGENT" or "MULTITASK"
  std::string verification;
  std::string reason;
  bool execution_performed = false;
  bool ready_for_execution = false;
  std::string gate_state;
  std::string gate_reason;
  bool prepared_execution = false;
  std::optional<GuardrailSummary> guardrail;
  std::string agent_provider_id;
  std::string task_operation_state;
  std::string mutation_authority;
  std::string model;
  std::string tool_activity;
  std::string native_answer;
  std::vector<ToolTrace> tool_traces;
  std::string cancellation;
  std::string candidate_state;
  std::vector<CandidateFileSummary> candidate_files;
  std::optional<TaskChangeSet> change_set;
  std::vector<TaskActivityEvent> activities;
  std::optional<ValidationRunRecord> validation;
  bool authorization_required = false;
  bool structural_authorization_required = false;
  std::vector<TaskChangeSet> applied_change_sets;
  std::vector<ValidationRunRecord> validation_history;
  std::string autonomy;
  AgentContextUsage agent_context;
  std::string stopped;
  std::string applied_effort;
  // The answer's note that its proposal waits for the user, as the answer
  // holds it; empty when it holds none. The page leaves it out once the
  // proposal is applied.
  std::string proposal_note;

  static constexpr auto json_fields() {
    using R = RuntimeEvaluationResult;
    return codec::record<R>(
        "RuntimeEvaluationResult", codec::field("request_id", &R::request_id), codec::field("task_id", &R::task_id),
        codec::field("state", &R::state), codec::field("mode", &R::mode),
        codec::field("verification", &R::verification), codec::field("reason", &R::reason),
        codec::field("execution_performed", &R::execution_performed),
        codec::field("ready_for_execution", &R::ready_for_execution), codec::field("gate_state", &R::gate_state),
        codec::field("gate_reason", &R::gate_reason), codec::field("prepared_execution", &R::prepared_execution),
        codec::field("guardrail", &R::guardrail), codec::field("agent_provider_id", &R::agent_provider_id),
        codec::field("task_operation_state", &R::task_operation_state),
        codec::field("mutation_authority", &R::mutation_authority), codec::field("model", &R::model),
        codec::field("tool_activity", &R::tool_activity), codec::field("native_answer", &R::native_answer),
        codec::field("tool_traces", &R::tool_traces), codec::field("cancellation", &R::cancellation),
        codec::field("candidate_state", &R::candidate_state), codec::field("candidate_files", &R::candidate_files),
        codec::field("change_set", &R::change_set), codec::field("activities", &R::activities),
        codec::field("validation", &R::validation),
        codec::field("authorization_required", &R::authorization_required),
        codec::field("structural_authorization_required", &R::structural_authorization_required),
        codec::field("applied_change_sets", &R::applied_change_sets),
        codec::field("validation_history", &R::validation_history), codec::field("autonomy", &R::autonomy),
        codec::field("agent_context", &R::agent_context), codec::field("stopped", &R::stopped),
        codec::field("applied_effort", &R::applied_effort), codec::defaulted("proposal_note", &R::proposal_note));
  }
};

// The compact JSON object of the IPC reply.
std::string write_evaluation_result(const RuntimeEvaluationResult& result);

}  // namespace mvd
