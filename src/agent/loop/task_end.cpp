/*
 * Closes a task run from its stop code: record_native_task_end writes the end event, then the
 * checkpoint, then packs the outcome into the end record. The two functions before it map the same
 * code separately, so a task can be recorded as cancelled and still leave a checkpoint to resume
 * from. The outcome is taken by value and emptied into the record last, because the checkpoint is
 * built from its traces, change sets and validation runs first.
 */
#include "agent/loop/task_end.hpp"

#include <algorithm>

#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_checkpoints.hpp"
#include "agent/tools/trace_queries.hpp"

namespace mvd {
namespace {

template <std::size_t N>
bool one_of(std::string_view code, const std::string_view (&codes)[N]) {
  return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

}  // namespace

// Unlisted codes fall through to task.blocked, so a new stop code counts as blocked until it is
// put in a table. For example, "context_overflow" and "limit" give task.blocked, while
// "generation_limit" gives task.failed.
std::string_view task_end_state(std::string_view stop_code) {
  static constexpr std::string_view kCompleted[] = {"completed", "candidate"};
  static constexpr std::string_view kFailed[] = {"not-started", "model-error", "generation_limit",
                                                 "generation_timeout"};
  static constexpr std::string_view kIntervention[] = {"no-progress",
                                                       "terminal-approval",
                                                       "dependency-approval",
                                                       "dependency-script",
                                                       "DEPENDENCY_UNUSED",
                                                       "DEPENDENCY_SOURCE_MISMATCH",
                                                       "DEPENDENCY_VERSION_MISMATCH",
                                                       "DEPENDENCY_ARCHITECTURE_INCOMPATIBLE"};
  if (stop_code == "cancelled") return "task.cancelled";
  if (one_of(stop_code, kCompleted)) return "task.completed";
  if (one_of(stop_code, kFailed)) return "task.failed";
  if (one_of(stop_code, kIntervention)) return "task.intervention";
  return "task.blocked";
}

std::string_view checkpoint_status(std::string_view stop_code) {
  return stop_code == "completed" || stop_code == "candidate" || stop_code == "not-started" ? "done" : "interrupted";
}

NativeTaskEnd record_native_task_end(const NativeLoopInput& input, NativeTaskOutcome outcome) {
  record_task_activity(input.request_id, input.task_id, task_end_state(outcome.status), "");

  const std::string_view status = checkpoint_status(outcome.status);
  if (status == "done") {
    delete_task_checkpoint(input.task_id);
  } else {
    TaskCheckpoint checkpoint;
    checkpoint.request_id = input.request_id;
    checkpoint.task_id = input.task_id;
    checkpoint.workspace = input.workspace;
    checkpoint.objective = input.user_input;
    checkpoint.model = input.model;
    checkpoint.provider = "agent";
    checkpoint.stopped = outcome.status;
    for (const ToolTrace& t : outcome.tool_traces) checkpoint.completed_tools.push_back(t.tool);
    std::vector<TaskChangeSet> applied_sets;
    // Sets not marked applied are skipped, so the checkpoint does not list their files as applied.
    for (const TaskChangeSet& set : outcome.auto_applied_changes)
      if (set.applied) applied_sets.push_back(set);
    checkpoint.applied_files = dedupe_applied_files(applied_file_records(applied_sets, input.workspace));
    for (const ValidationRunRecord& run : outcome.validation_runs) checkpoint.validations.push_back(run.action_id);
    checkpoint.status = std::string(status);
    (void)save_task_checkpoint(checkpoint);  // a resume simply finds nothing
  }
  // A resumed run carries on under a task id of its own: once it has run,
  // the checkpoint it resumed is spent, whatever its own end (an interrupted
  // resume left its own checkpoint above).
  if (outcome.status != "not-started") {
    // A run that ended as "not-started" did no work, so the checkpoint it meant to resume stays
    // for another try.
    const std::string resumed = resumed_task_id(input.user_input);
    // The id comparison protects the checkpoint saved above when the resumed id is the task's own.
    if (!resumed.empty() && resumed != input.task_id) delete_task_checkpoint(resumed);
  }

  NativeTaskEnd end;
  end.answer = std::move(outcome.answer);
  end.tool_traces = std::move(outcome.tool_traces);
  end.tool_use = outcome.tool_use;
  end.model = input.model;
  // Copied, not moved, because the cancellation field below still compares the code.
  end.status = outcome.status;
  end.request_id = input.request_id;
  end.task_id = input.task_id;
  end.cancellation = outcome.status == "cancelled" ? "cancelled" : "none";
  end.verification = std::move(outcome.verification);
  end.auto_applied_changes = std::move(outcome.auto_applied_changes);
  end.validation_runs = std::move(outcome.validation_runs);
  end.autonomy = input.autonomy;
  end.context_usage = std::move(outcome.context_usage);
  end.candidate = std::move(outcome.candidate);
  end.last_validation = std::move(outcome.last_validation);
  end.turns_used = outcome.turns_used;
  end.applied_any = outcome.applied_any;
  end.authorization_required = outcome.authorization_required;
  end.structural_authorization_required = outcome.structural_authorization_required;
  // The token fields keep their defaults here; finish_task sets last_max_tokens and
  // completion_tokens_reported once it has the end record back.
  return end;
}

}  // namespace mvd
