#include "agent/loop/final_answer.hpp"

#include <algorithm>

#include "agent/tools/result_texts.hpp"
#include "agent/tools/trace_queries.hpp"
#include "records/unicode_space.hpp"
#include "workspace/terminals/workspace_terminal.hpp"

namespace mvd {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool any_status(const std::vector<ToolTrace>& traces, std::string_view status) {
  return std::any_of(traces.begin(), traces.end(), [&](const ToolTrace& t) { return t.status == status; });
}

bool marks_partial_read(const ToolTrace& t) {
  return t.status == "ok" && (contains(t.note, "coverage=excerpt") || contains(t.note, "truncated=true"));
}

std::vector<ValidationSummary> validation_summaries(const std::vector<ValidationRunRecord>& runs) {
  std::vector<ValidationSummary> out;
  out.reserve(runs.size());
  for (const ValidationRunRecord& run : runs) out.push_back({run.action_id, run.process_started, run.status});
  return out;
}

std::string structural_subject(const std::optional<PatchCandidate>& candidate) {
  std::string joined;
  if (candidate) {
    for (const std::string& path :
         requested_file_paths(candidate->file_states, [](const CandidateFileState& s) { return s.path; })) {
      if (path.empty()) continue;
      if (!joined.empty()) joined += ", ";
      joined += path;
    }
  }
  return joined.empty() ? std::string("ce fichier") : joined;
}

std::string filled(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (const std::size_t at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// Everything but the cancel: absent files, the model's answer or the report
// of what was read, written and run.
void compose_completed(FinalAnswerView& task) {
  const std::vector<ToolTrace>& traces = task.tool_traces;
  if (all_reads_absent(traces)) {
    task.answer = std::string(kAllReadsAbsentAnswer);
    return;
  }
  if (!trim_unicode_space(task.answer).empty()) {
    if (auto copied = copy_request_answer(task.input.user_input, task.answer, traces)) task.answer = std::move(*copied);
    return;
  }
  auto [report, complete] = requested_file_report(task.input.user_input, traces,
                                                  kept_applied_file_paths(task.auto_applied_changes),
                                                  validation_summaries(task.validation_runs));
  if (!report.empty()) task.answer = std::move(report);
  if (!complete) task.status = "partial";
}

}  // namespace

std::string_view tool_use_label(std::string_view status, const std::vector<ToolTrace>& traces) {
  if (status == "cancelled") return "CANCELLED";
  if (any_status(traces, "ok")) return status == "completed" || status == "candidate" ? "CALLED" : "LIMITED";
  if (any_status(traces, "unavailable")) return "UNAVAILABLE";
  if (any_status(traces, "rejected") || any_status(traces, "repeated")) return "DENIED";
  return "NONE";
}

NativeTaskEnd compose_final_answer(FinalAnswerView task) {
  const NativeLoopInput& input = task.input;
  if (task.status == "cancelled") {
    // A cancelled task claims only the actions confirmed before the stop,
    // and none of its commands can still be allowed.
    workspace::discard_task_terminal_proposals(input.task_id);
    task.answer = stop_with_confirmed_actions(task.tool_traces);
  } else {
    if (task.status == "completed") compose_completed(task);
    if (std::any_of(task.tool_traces.begin(), task.tool_traces.end(), marks_partial_read))
      task.answer = partial_read_disclaimer(task.answer);
    if (!task.outcome_lines.empty()) task.answer = ensure_answer_mentions(task.answer, task.outcome_lines);
  }

  const std::string tool_use(tool_use_label(task.status, task.tool_traces));
  const bool authorization_required = input.mode == 3 && !task.auto_apply_allowed &&
                                      trim_unicode_space(input.autonomy) == "approve_task" &&
                                      task.verification == "CANDIDATE_VALID";

  const bool structural = task.status == "escalation";
  if (structural && (trim_unicode_space(task.answer).empty() || contains(task.answer, "n'a pas été vérifié"))) {
    const bool read_ok = std::any_of(task.tool_traces.begin(), task.tool_traces.end(), [](const ToolTrace& t) {
      return (t.tool == "read_file" || t.tool == "read_range") && t.status == "ok";
    });
    task.answer = filled(read_ok ? kStructuralVerifiedAnswer : kStructuralUnreadAnswer, structural_subject(task.candidate));
  }

  if (task.status == "context_overflow" && task.context_usage.note.empty()) task.context_usage.note = task.answer;

  NativeTaskOutcome outcome;
  outcome.answer = std::move(task.answer);
  outcome.tool_traces = std::move(task.tool_traces);
  outcome.turns_used = task.turns_used;
  outcome.tool_use = tool_use;
  outcome.status = task.status;
  outcome.verification = std::move(task.verification);
  outcome.candidate = std::move(task.candidate);
  outcome.last_validation = std::move(task.last_validation);
  outcome.applied_any = task.applied_any;
  outcome.authorization_required = authorization_required;
  outcome.structural_authorization_required = structural;
  outcome.auto_applied_changes = std::move(task.auto_applied_changes);
  outcome.validation_runs = std::move(task.validation_runs);
  outcome.context_usage = std::move(task.context_usage);

  NativeTaskEnd end = record_native_task_end(input, std::move(outcome));
  end.last_prompt_tokens = task.last_prompt_tokens;
  end.last_completion_tokens = task.last_completion_tokens;
  return end;
}

}  // namespace mvd
