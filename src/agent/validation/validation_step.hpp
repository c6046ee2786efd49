// mvd_agent_validation (src/agent/validation/): the run_validation step and
// the files a request names. Calls mvd_agent_tools, mvd_agent_changes,
// mvd_agent_tasks and the libraries below them.
//
// The run_validation step of the tool loop: one allow-listed check runs on
// the run time's blocking pool while the loop waits, with the task's control
// so that a cancel ends the command; its record goes back to the model with
// an instruction, and the step moves the fix loop and the counters that stop
// an authorized task that keeps failing or keeps validating.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/tasks/controlled_command.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "agent/tools/tool_call_intake.hpp"
#include "ipc/run_time.hpp"
#include "records/json/value.hpp"

namespace mvd {

inline constexpr std::string_view kTimeoutResultKeptText =
    "Le délai précédent a été dépassé. Le résultat enregistré est conservé et la commande n'a pas été relancée.";
inline constexpr std::string_view kDiagnosisOnlyFailedText =
    "Validation failed. Read the relevant files and explain the actual cause. Do not propose or apply a fix: this "
    "is a diagnosis-only task.";
inline constexpr std::string_view kAuthorizedFailedText =
    "Validation failed. Read the relevant region and call propose_patch with replacements for the exact text to "
    "change, or create for a new file. It may be applied for this authorized task. Do not start a shell.";

// Runs a validation off the loop's thread and returns once it has ended;
// none when the job gave no record (it threw, or shutdown dropped it).
using ValidationJob = UniqueFunction<ValidationRunRecord()>;
using ValidationRunner = std::function<std::optional<ValidationRunRecord>(ValidationJob)>;

// The runner that hands each job to the run time's blocking pool. The wait
// ends when the job's own thread delivers, so a caller on a worker never
// waits for another worker.
ValidationRunner blocking_pool_runner(RunTime& run_time);
// The task's run time's blocking pool; without one, the calling thread.
ValidationRunner validation_runner_for(const NativeLoopInput& input);

// What the step reads and moves of the loop's state.
struct ValidationStepView {
  const NativeLoopInput& input;
  bool auto_apply_allowed = false;
  bool forbid_changes = false;
  std::uint32_t auto_applied_count = 0;
  std::uint32_t auto_applied_files = 0;
  bool& fix_loop_active;
  std::uint32_t& validation_rounds;
  std::optional<std::uint64_t>& last_failure_hash;
  std::vector<ValidationRunRecord>& validation_runs;
  std::optional<ValidationRunRecord>& last_validation;
  std::string& status;
  bool& turn_stop;
};

// One run_validation call; `arguments` as the model sent them.
ToolCallResult run_validation_step(const json::Value& arguments, ValidationStepView task,
                                   const ValidationRunner& runner);

}  // namespace mvd
