// The one way an agent task run ends: its stop code becomes one of five end
// states recorded as the task's last activity event, a resumable checkpoint
// is saved (or a stale one removed when nothing is left to resume), and the
// end record is packed for the task evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/changes/patch_candidate.hpp"
#include "agent/tasks/controlled_command.hpp"
#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "records/change_set.hpp"
#include "records/context_usage.hpp"

namespace mvd {

struct NativeTaskEnd {
  std::string answer;
  std::vector<ToolTrace> tool_traces;
  std::string tool_use;
  std::string model;
  std::string status;
  std::string request_id;
  std::string task_id;
  std::string cancellation;  // "cancelled" or "none"
  std::string verification;
  std::vector<TaskChangeSet> auto_applied_changes;  // each with its cycle number
  std::vector<ValidationRunRecord> validation_runs;
  std::string autonomy;
  AgentContextUsage context_usage;
  std::optional<PatchCandidate> candidate;
  std::optional<ValidationRunRecord> last_validation;
  std::uint32_t turns_used = 0;
  std::uint32_t last_max_tokens = 1024;  // the answer cap last sent to the model
  std::uint32_t last_prompt_tokens = 0;
  std::uint32_t last_completion_tokens = 0;
  bool completion_tokens_reported = false;  // the runtime reported the last count
  bool applied_any = false;
  bool authorization_required = false;
  bool structural_authorization_required = false;
};

// What the loop hands over at its end, moved in.
struct NativeTaskOutcome {
  std::string answer;
  std::vector<ToolTrace> tool_traces;
  std::uint32_t turns_used = 0;
  std::string tool_use;  // NONE, CALLED, LIMITED, DENIED, UNAVAILABLE, CANCELLED, CONTEXT
  std::string status;    // the stop code
  std::string verification;
  std::optional<PatchCandidate> candidate;
  std::optional<ValidationRunRecord> last_validation;
  bool applied_any = false;
  bool authorization_required = false;
  bool structural_authorization_required = false;
  std::vector<TaskChangeSet> auto_applied_changes;
  std::vector<ValidationRunRecord> validation_runs;
  AgentContextUsage context_usage;
};

// "task.completed", "task.failed", "task.intervention", "task.blocked" or
// "task.cancelled" for a stop code (compared exactly).
std::string_view task_end_state(std::string_view stop_code);
// "done" for completed, candidate and not-started; else "interrupted".
std::string_view checkpoint_status(std::string_view stop_code);

// Never fails: a checkpoint that cannot be saved or removed changes nothing.
NativeTaskEnd record_native_task_end(const NativeLoopInput& input, NativeTaskOutcome outcome);

}  // namespace mvd
