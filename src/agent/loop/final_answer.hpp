// The end of an agent task once its turns are over: the answer is composed
// from what the task really did (a cancel, absent files, the requested-file
// report, partial reads, the outcome of an application, a structural change
// waiting for authorization), the tool-use label is computed, and everything
// is handed to record_native_task_end. Runs exactly once per task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/changes/patch_candidate.hpp"
#include "agent/loop/task_end.hpp"
#include "agent/tasks/controlled_command.hpp"
#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "records/change_set.hpp"
#include "records/context_usage.hpp"

namespace mvd {

inline constexpr std::string_view kAllReadsAbsentAnswer =
    "Le fichier demandé est introuvable dans le workspace. Son contenu n'a pas été lu.";
inline constexpr std::string_view kStructuralVerifiedAnswer =
    "La suppression, le déplacement ou le renommage de {} nécessite une autorisation. Le fichier a été vérifié et "
    "n'a pas été modifié.";
inline constexpr std::string_view kStructuralUnreadAnswer =
    "La suppression, le déplacement ou le renommage de {} nécessite une autorisation. Rien n'a été modifié.";

// "CANCELLED", "CALLED", "LIMITED", "UNAVAILABLE", "DENIED" or "NONE" for a
// task's end status and traces.
std::string_view tool_use_label(std::string_view status, const std::vector<ToolTrace>& traces);

// What the composition reads of the loop's state; the lists, the candidate
// and the usage record are moved into the end record.
struct FinalAnswerView {
  const NativeLoopInput& input;
  std::string& answer;
  std::string& status;
  std::string& verification;
  std::optional<PatchCandidate>& candidate;
  std::vector<ToolTrace>& tool_traces;
  std::vector<TaskChangeSet>& auto_applied_changes;
  std::vector<ValidationRunRecord>& validation_runs;
  std::optional<ValidationRunRecord>& last_validation;
  AgentContextUsage& context_usage;
  std::string_view outcome_lines;  // the last application's outcome sentence, or empty
  std::uint32_t turns_used = 0;
  bool applied_any = false;
  bool auto_apply_allowed = false;
  std::uint32_t last_prompt_tokens = 0;
  std::uint32_t last_completion_tokens = 0;
};

// Composes the final answer and returns the end record (recording the end
// state event and the checkpoint). Call after the iteration-limit rule. The
// model's in-use count is the caller's to lower.
NativeTaskEnd compose_final_answer(FinalAnswerView task);

}  // namespace mvd
