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

#include "agent/change_apply.hpp"
#include "ipc/command_registry.hpp"
#include "records/change_set.hpp"

namespace mvd {

class RunTime;

inline constexpr std::string_view kApplyObjective = "applique la proposition";
inline constexpr std::string_view kProfileUnreadableNote =
    "Profil actif illisible : le mode de garde-fou du profil par défaut s’applique.";

// The guardrail of one call of apply_task_change_set.
ApplyGuardrail apply_command_guardrail(bool confirm);

// The configured roots, or, when none are, the task's authorized workspace
// when it is the set's own.
std::vector<std::string> apply_roots_for(const TaskChangeSet& set);

// Both halves on the calling thread.
Result<ApplyOutcome> apply_task_change_set(const TaskChangeSet& set, bool confirm);

}  // namespace mvd

namespace mvd::ipc {
void bind_change_set_commands(CommandRegistry& registry, RunTime& run_time);
}
