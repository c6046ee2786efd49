// The page's two change set commands. review_change_set keeps or undoes
// files; apply_task_change_set prepares the guardrail of the call (the
// active profile's mode, the objective "applique la proposition", the
// user's confirmation, which covers this call only) and the sandbox roots,
// then applies: the checks and writes run on the command thread in call
// order, and the grading (which may run a test for up to a minute), the
// history and the reply finish on the blocking pool.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "agent/changes/change_apply.hpp"
#include "agent/changes/patch_candidate.hpp"
#include "agent/tasks/task_authorization.hpp"
#include "ipc/command_registry.hpp"
#include "records/change_set.hpp"

namespace mvd {

class RunTime;


// The guardrail of one call of apply_task_change_set.
ApplyGuardrail apply_command_guardrail(bool confirm);

// The configured roots, or, when none are, the task's authorized workspace
// when it is the set's own.
std::vector<std::string> apply_roots_for(const TaskChangeSet& set);

// Both halves on the calling thread.
Result<ApplyOutcome> apply_task_change_set(const TaskChangeSet& set, bool confirm);

// The change set the page reviews for a task's candidate: one retained file
// change per candidate file; none when the candidate has no files.
std::optional<TaskChangeSet> change_set_from_candidate(const PatchCandidate& candidate);

// The tool loop's application of a candidate without review: the rules of
// auto_apply_candidate, then the change set (rule 6) and the application
// within the roots it gave (rule 8). No confirmation is ever given here.
struct AutoApplyResult {
  enum class Kind { Applied, ApplyFailed, StructuralAuthorizationRequired, Refused };
  Kind kind = Kind::Refused;
  std::optional<ApplyOutcome> applied;
  std::string text;  // ApplyFailed: the apply's error; Refused: the reason
  std::string code;  // ApplyFailed: the apply error's reason code
  std::uint64_t fingerprint = 0;  // Applied: to pass as the previous one next time
};
AutoApplyResult auto_apply_patch_candidate(std::string_view workspace, std::string_view task_id,
                                           const PatchCandidate& candidate, const AutoApplyCounters& counters,
                                           std::optional<std::uint64_t> previous_fingerprint);

}  // namespace mvd

namespace mvd::ipc {
void bind_change_set_commands(CommandRegistry& registry, RunTime& run_time);
}
