// The propose_patch step of the tool loop: the model's edits become an
// in-memory candidate, merged with the edits the task kept from earlier
// calls, and the candidate is either recorded for the user's review or, when
// the task's autonomy allows it, applied without review. The step also moves
// the counters that stop a task that keeps sending bad edits or keeps
// rewriting the same change, and queues the files a read-proof refusal names
// for the loop to read on the model's behalf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/changes/patch_candidate.hpp"
#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "agent/tools/tool_call_intake.hpp"
#include "records/change_set.hpp"
#include "records/json/value.hpp"

namespace mvd {

inline constexpr std::size_t kMaxRecoveryReadPaths = 4;

inline constexpr std::string_view kEditErrorAnswer =
    "Résultat partiel. La correction du fragment a échoué. {} Rien n'a été écrit pour ce refus.";
inline constexpr std::string_view kRecoveryRequiredAnswer =
    "L'application automatique a échoué et n'a pas été entièrement annulée. Vérifie ces fichiers : {}.";
inline constexpr std::string_view kStructuralAuthorizationText = "structural authorization required for this task";
inline constexpr std::string_view kAlreadyAppliedText = "already applied; the mutation was not replayed";

// What the step reads and moves of the loop's state.
struct PatchStepView {
  const NativeLoopInput& input;
  const std::vector<ToolTrace>& tool_traces;  // the reads so far are the proofs
  std::optional<json::Value>& patch_arguments;  // the edits kept, not yet applied
  std::optional<PatchCandidate>& candidate;
  std::string& verification;
  std::string& status;
  bool& turn_stop;
  std::string& answer;
  bool auto_apply_allowed = false;
  bool fix_loop_active = false;
  std::uint32_t& fix_rounds;
  std::uint32_t& auto_applied_count;
  std::uint32_t& auto_applied_files;
  std::uint32_t validation_rounds = 0;
  std::uint32_t& rejected_proposals;
  std::uint32_t& edit_errors;
  std::string& last_rejection;
  std::vector<std::string>& recovery_read_paths;
  bool recovery_read_done = false;
  std::optional<std::uint64_t>& last_auto_applied_fingerprint;
  std::vector<TaskChangeSet>& auto_applied_changes;  // each with its cycle
  bool& applied_any;
  std::vector<std::string>& outcome_lines;  // of the last application decision
};

// One propose_patch call; `arguments` as the model sent them.
ToolCallResult run_propose_patch_step(const json::Value& arguments, PatchStepView task);

// Whether every file of the candidate already holds what the candidate
// would leave: a rename or move's destination holds its after hash and its
// source is gone, a delete's file is gone, any other file hashes to its
// after hash. False for a candidate with no file state.
bool candidate_already_in_place(const PatchCandidate& candidate);

// What is left of the kept edits once the call's own have been applied:
// the entries whose path the call did not edit; none when nothing is left.
std::optional<json::Value> edits_left_after_apply(const json::Value& kept, const json::Value& applied_call);

// The files an unreviewed application left changed, read from its
// RECOVERY_REQUIRED error (code "recovery_required"); the candidate's own
// paths when the error names none (an earlier application of the request
// was left unfinished: "unfinished_apply").
std::vector<std::string> recovery_required_paths(const Error& error, const PatchCandidate& candidate);

}  // namespace mvd
