#include "agent/loop/patch_step.hpp"

#include <algorithm>
#include <limits>

#include "agent/changes/change_apply.hpp"
#include "agent/changes/change_set_commands.hpp"
#include "agent/changes/patch_arguments.hpp"
#include "agent/changes/read_proof.hpp"
#include "agent/tasks/task_authorization.hpp"
#include "agent/tools/loop_read_steps.hpp"
#include "agent/tools/result_texts.hpp"
#include "agent/tools/tool_catalogue.hpp"
#include "agent/tools/tool_results.hpp"
#include "app/refusal_codes.hpp"
#include "remote/ssh/ssh_workspace_state.hpp"

namespace mvd {

namespace {

constexpr std::string_view kRecoveryRequiredPrefix = "RECOVERY_REQUIRED: ";

std::string filled(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (const std::size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) out.append(out.empty() ? "" : std::string(sep)).append(item);
  return out;
}

void add_saturating(std::uint32_t& counter, std::uint64_t amount) {
  const std::uint64_t sum = std::uint64_t{counter} + amount;
  counter = sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(sum);
}

ToolCallResult rejected(std::string text, std::string note) {
  return ToolCallResult{"rejected", std::move(text), std::move(note), 0};
}

void queue_recovery_reads(const std::string& refusal, PatchStepView& task) {
  if (task.recovery_read_done || is_ssh_workspace(task.input.workspace)) return;
  for (const std::string& path : file_not_inspected_paths(refusal)) {
    if (task.recovery_read_paths.size() >= kMaxRecoveryReadPaths) break;
    if (std::find(task.recovery_read_paths.begin(), task.recovery_read_paths.end(), path) !=
        task.recovery_read_paths.end())
      continue;
    // A file the user said not to read is not read on the model's behalf.
    if (read_not_requested(task.input.user_input, path, task.tool_traces)) continue;
    task.recovery_read_paths.push_back(path);
  }
}

// From the second refusal that carries an edit error on, the task stops
// with the refusal quoted.
void apply_edit_error_rule(const std::string& refusal, PatchStepView& task) {
  if (!is_edit_error(refusal)) return;
  add_saturating(task.edit_errors, 1);
  if (task.edit_errors < 2) return;
  task.status = "partial";
  task.turn_stop = true;
  task.answer = filled(kEditErrorAnswer, refusal);
}

ToolCallResult refused_without_candidate(const std::string& refusal, const json::Value& described,
                                         PatchStepView& task) {
  if (refusal.starts_with(kPatchRejectedPrefix)) {
    add_saturating(task.rejected_proposals, 1);
    task.last_rejection = refusal;
    if (!task.candidate) task.verification = task.rejected_proposals < 2 ? "NONE" : "CANDIDATE_REJECTED";
    if (task.rejected_proposals >= 2) {
      task.status = "invalid-proposal";
      task.turn_stop = true;
    }
    return rejected(refusal, "malformed patch; " + describe_patch_arguments(described));
  }
  task.verification = task.candidate ? "CANDIDATE_VALID" : "CANDIDATE_REJECTED";
  apply_edit_error_rule(refusal, task);
  return rejected(refusal, refusal);
}

std::uint64_t written_file_count(const TaskChangeSet& set) {
  return static_cast<std::uint64_t>(std::count_if(set.files.begin(), set.files.end(), [](const TaskFileChange& f) {
    return f.disposition == "retained";
  }));
}

// The applied call's edits leave the kept proposal: merging them again
// would look for text the files no longer hold.
void forget_applied_edits(const json::Value& call_arguments, PatchStepView& task) {
  if (task.patch_arguments) task.patch_arguments = edits_left_after_apply(*task.patch_arguments, call_arguments);
}

ToolCallResult decide(const PatchCandidate& merged, const json::Value& call_arguments, PatchStepView& task) {
  if (!task.auto_apply_allowed) {
    const std::size_t files = merged.file_states.size();
    task.candidate = merged;
    task.verification = "CANDIDATE_VALID";
    if (task.fix_loop_active) add_saturating(task.fix_rounds, 1);
    return ToolCallResult{"ok", "candidate recorded; not applied; files " + std::to_string(files), "", 0};
  }

  PatchCandidate call = candidate_for_call_paths(merged, call_arguments);
  if (candidate_already_in_place(call)) {
    task.candidate = std::move(call);
    task.verification = "APPLIED";
    forget_applied_edits(call_arguments, task);
    return ToolCallResult{"ok", std::string(kAlreadyAppliedText), "", 0};
  }

  const AutoApplyCounters counters{task.auto_applied_count, task.auto_applied_files, task.validation_rounds};
  AutoApplyResult outcome = auto_apply_patch_candidate(task.input.workspace, task.input.task_id, call, counters,
                                                       task.last_auto_applied_fingerprint);
  switch (outcome.kind) {
    case AutoApplyResult::Kind::Applied: {
      ApplyOutcome& applied = *outcome.applied;
      task.last_auto_applied_fingerprint = outcome.fingerprint;
      if (task.fix_loop_active) {
        add_saturating(task.fix_rounds, 1);
        task.auto_applied_count = task.fix_rounds;
      }
      add_saturating(task.auto_applied_files, written_file_count(applied.change_set));
      TaskChangeSet set = std::move(applied.change_set);
      if (set.cycle == 0) set.cycle = static_cast<std::uint32_t>(task.auto_applied_changes.size() + 1);
      task.auto_applied_changes.push_back(std::move(set));
      task.applied_any = true;
      task.candidate = std::move(call);
      task.verification = "APPLIED";
      forget_applied_edits(call_arguments, task);
      const std::string lines = task_outcome_lines(applied.guardrail_verdict, applied.guardrail_note);
      if (!lines.empty()) {
        task.outcome_lines = {lines};
        return ToolCallResult{"ok",
                              "applied for this authorized task. Tell the user exactly this sentence and do not "
                              "claim a broader validation: " + lines,
                              "", 0};
      }
      return ToolCallResult{
          "ok", "applied for this authorized task. Do not say the project or the change is validated.", "", 0};
    }
    case AutoApplyResult::Kind::ApplyFailed: {
      if (task.fix_loop_active) add_saturating(task.fix_rounds, 1);
      if (outcome.code == refusal::kRecoveryRequired || outcome.code == refusal::kUnfinishedApply) {
        // Some files may hold a part of the change: the task stops and the
        // user is told which ones to look at, never that nothing was written.
        const std::string paths = joined(recovery_required_paths(Error(outcome.text, outcome.code), call), ", ");
        task.candidate = std::move(call);
        task.verification = "CANDIDATE_VALID";
        task.status = "partial";
        task.turn_stop = true;
        task.answer = filled(kRecoveryRequiredAnswer, paths);
        return ToolCallResult{"failed",
                              "apply failed and was not fully rolled back; these files may hold part of the change: " +
                                  paths + ". Do not retry; the user must check them.",
                              "RECOVERY_REQUIRED", 0};
      }
      task.candidate = std::move(call);
      task.verification = "CANDIDATE_VALID";
      const std::string lines = task_outcome_lines("", outcome.text);
      if (!lines.empty()) {
        task.outcome_lines = {lines};
        return ToolCallResult{"ok", "not applied. Nothing was written. Tell the user exactly: " + lines, "", 0};
      }
      return ToolCallResult{"ok", "candidate recorded; not applied", "", 0};
    }
    case AutoApplyResult::Kind::StructuralAuthorizationRequired:
      task.candidate = std::move(call);
      task.verification = "CANDIDATE_VALID";
      task.status = "escalation";
      task.turn_stop = true;
      return rejected(std::string(kStructuralAuthorizationText), "escalation");
    case AutoApplyResult::Kind::Refused:
      break;
  }
  task.candidate = std::move(call);
  task.verification = "CANDIDATE_VALID";
  task.status = outcome.text == "no-progress" ? "no-progress" : "limit";
  task.turn_stop = true;
  return rejected(outcome.text, outcome.text);
}

}  // namespace

bool candidate_already_in_place(const PatchCandidate& candidate) {
  if (candidate.file_states.empty()) return false;
  for (const CandidateFileState& state : candidate.file_states) {
    // The file of the same edit: both lists hold one entry per edit.
    const auto file = std::find_if(candidate.files.begin(), candidate.files.end(),
                                   [&](const CandidateFile& f) { return f.relative_path == state.path; });
    const std::string_view operation = file != candidate.files.end() ? std::string_view(file->operation) : "";
    const std::string_view destination = file != candidate.files.end() ? std::string_view(file->destination) : "";
    if (operation != "delete" && !state.after_hash) return false;
    const std::optional<std::uint64_t> after =
        state.after_hash ? std::optional<std::uint64_t>(state.after_hash->value) : std::nullopt;
    if (!check_holds_applied_result(candidate.workspace, operation, state.path, destination, after)) return false;
  }
  return true;
}

std::optional<json::Value> edits_left_after_apply(const json::Value& kept, const json::Value& applied_call) {
  std::vector<std::string> applied;
  if (const json::Value* edits = applied_call.get("edits"); edits && edits->is_array())
    for (const json::Value& e : edits->as_array())
      if (const std::string* p = e.get_string("path")) applied.push_back(lexical_patch_path(*p));
  const json::Value* edits = kept.get("edits");
  if (!edits || !edits->is_array()) return std::nullopt;
  json::Array left;
  for (const json::Value& e : edits->as_array()) {
    const std::string* p = e.get_string("path");
    if (p && std::find(applied.begin(), applied.end(), lexical_patch_path(*p)) != applied.end()) continue;
    left.push_back(e);
  }
  if (left.empty()) return std::nullopt;
  json::Object out;
  out.set("edits", json::Value(std::move(left)));
  return json::Value(std::move(out));
}

std::vector<std::string> recovery_required_paths(const Error& error, const PatchCandidate& candidate) {
  std::vector<std::string> out;
  const std::string_view text = error.message;
  if (error.code == refusal::kRecoveryRequired && text.starts_with(kRecoveryRequiredPrefix)) {
    std::string_view rest = text.substr(kRecoveryRequiredPrefix.size());
    while (!rest.empty()) {
      const std::size_t comma = rest.find(", ");
      const std::string_view item = rest.substr(0, comma);
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 2);
    }
  }
  if (!out.empty()) return out;
  for (const CandidateFile& f : candidate.files) {
    out.push_back(f.relative_path);
    if (!f.destination.empty()) out.push_back(f.destination);
  }
  return out;
}

ToolCallResult run_propose_patch_step(const json::Value& arguments, PatchStepView task) {
  Result<json::Value> read = patch_arguments_from_json(arguments);
  if (!read) return refused_without_candidate(read.message(), arguments, task);
  const json::Value& call_arguments = read.value();

  if (std::optional<std::string> refusal =
          check_patch_read_proofs(task.input.workspace, call_arguments, task.tool_traces)) {
    queue_recovery_reads(*refusal, task);
    apply_edit_error_rule(*refusal, task);
    return rejected(*refusal, *refusal);
  }

  const json::Value* kept = task.patch_arguments ? &*task.patch_arguments : nullptr;
  Result<PatchProposal> proposal =
      propose_merged_patch(task.input.workspace, task.input.request_id, task.input.task_id, kept, call_arguments);
  if (!proposal) return refused_without_candidate(proposal.message(), call_arguments, task);
  task.patch_arguments = std::move(proposal->arguments);
  return decide(proposal->candidate, call_arguments, task);
}

}  // namespace mvd
