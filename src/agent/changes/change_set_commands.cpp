#include "agent/changes/change_set_commands.hpp"

#include <memory>

#include "agent/changes/change_review.hpp"
#include "agent/tasks/apply_sandbox.hpp"
#include "agent/tasks/task_authorization.hpp"
#include "components/basic_guardrail.hpp"
#include "ipc/run_time.hpp"
#include "profiles/profile_checks.hpp"
#include "profiles/profile_store.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

namespace {

// The active profile's guardrail mode; the default profile's, said in the
// note, when the active one cannot be read.
void take_profile_mode(ApplyGuardrail& g) {
  profile::GuardrailModeChoice choice = profile::active_guardrail_mode();
  g.mode = std::move(choice.mode);
  if (choice.profile_unreadable) g.note_preface = std::string(profile::kProfileUnreadableNote);
}

// An application made by the tool loop for a task: the task's context (as
// the loop set it when the task started), and never a confirmation.
ApplyGuardrail task_guardrail(std::string_view task_id) {
  ApplyGuardrail g;
  if (std::optional<components::BasicTaskContext> context = components::mvd_basic_task_context(task_id)) {
    g.mode = context->mode;
    g.objective = context->objective;
  } else {
    take_profile_mode(g);
  }
  return g;
}

}  // namespace

ApplyGuardrail apply_command_guardrail(bool confirm) {
  ApplyGuardrail g;
  take_profile_mode(g);
  // The context, and its grant, belong to this call: the first change that
  // asks takes the grant, and whatever is left goes with the call.
  auto context = std::make_shared<components::BasicGuardContext>(g.mode, std::string(components::kBasicApplyObjective));
  if (confirm) context->grant_confirmation();
  g.objective = context->objective();
  g.take_confirmation = [context] { return context->take_confirmation(); };
  return g;
}

std::vector<std::string> apply_roots_for(const TaskChangeSet& set) {
  std::vector<std::string> roots = apply_sandbox_roots();
  if (!roots.empty()) return roots;
  const std::optional<TaskAuthorization> auth = task_authorization_for(set.task_id);
  if (!auth) return roots;
  const std::string_view authorized = trim_unicode_space(auth->workspace);
  if (authorized.empty()) return roots;
  Result<std::filesystem::path> a = canonical_workspace_dir(authorized);
  Result<std::filesystem::path> w = canonical_workspace_dir(set.workspace);
  if (a && w && *a == *w) roots.push_back(a->string());
  return roots;
}

Result<ApplyOutcome> apply_task_change_set(const TaskChangeSet& set, bool confirm) {
  const ApplyGuardrail guardrail = apply_command_guardrail(confirm);
  return apply_change_set(set, apply_roots_for(set), guardrail);
}

std::optional<TaskChangeSet> change_set_from_candidate(const PatchCandidate& candidate) {
  if (candidate.files.empty()) return std::nullopt;
  TaskChangeSet set;
  set.request_id = candidate.request_id;
  set.task_id = candidate.task_id;
  set.workspace = candidate.workspace;
  set.files = file_changes_from_candidate(candidate.files, candidate);
  return set;
}

AutoApplyResult auto_apply_patch_candidate(std::string_view workspace, std::string_view task_id,
                                           const PatchCandidate& candidate, const AutoApplyCounters& counters,
                                           std::optional<std::uint64_t> previous_fingerprint) {
  std::vector<CandidateFileRef> views;
  views.reserve(candidate.files.size());
  for (const CandidateFile& f : candidate.files)
    views.push_back({f.relative_path, f.operation, f.destination, f.proposed_content});
  const CandidateView view{candidate.request_id, candidate.task_id, candidate.workspace, views};
  AutoApplyOutcome decided = auto_apply_candidate(workspace, task_id, view, counters, previous_fingerprint);
  AutoApplyResult out;
  if (decided.kind == AutoApplyOutcome::Kind::Refused) {
    out.text = std::move(decided.reason);
    return out;
  }
  if (decided.kind == AutoApplyOutcome::Kind::StructuralAuthorizationRequired) {
    out.kind = AutoApplyResult::Kind::StructuralAuthorizationRequired;
    return out;
  }
  std::optional<TaskChangeSet> set = change_set_from_candidate(candidate);
  if (!set) {
    out.text = "candidate is empty";
    return out;
  }
  Result<ApplyOutcome> applied = apply_change_set(*set, decided.roots, task_guardrail(task_id));
  if (!applied) {
    if (is_sandbox_apply_error(applied.message())) {
      out.text = "sandbox";
      return out;
    }
    out.kind = AutoApplyResult::Kind::ApplyFailed;
    out.text = applied.message();
    out.code = applied.error().code;
    return out;
  }
  out.kind = AutoApplyResult::Kind::Applied;
  out.applied = std::move(applied).value();
  out.fingerprint = decided.fingerprint;
  return out;
}

}  // namespace mvd

namespace mvd::ipc {

void bind_change_set_commands(CommandRegistry& r, RunTime& run_time) {
  r.bind(
      "review_change_set",
      [](std::string action, std::optional<std::string> path, TaskChangeSet set) {
        return review_change_set(action, path.value_or(""), set);
      },
      arg<std::string>("action"), arg<std::optional<std::string>>("path"),
      arg<TaskChangeSet>(TaskChangeSet::kCommandArg));
  r.bind_sync_deferred<Result<ApplyOutcome>>(
      "apply_task_change_set",
      [&run_time](Reply<Result<ApplyOutcome>> reply, TaskChangeSet set, bool confirm) {
        const ApplyGuardrail guardrail = apply_command_guardrail(confirm);
        Result<WrittenApply> written = apply_change_set_writes(set, apply_roots_for(set), guardrail);
        if (!written) {
          reply(Result<ApplyOutcome>(std::move(written).error()));
          return;
        }
        auto shared = std::make_shared<WrittenApply>(std::move(written).value());
        run_time.spawn_blocking([shared] { return Result<ApplyOutcome>(finish_applied_set(std::move(*shared))); },
                                [reply](auto outcome) {
                                  if (!outcome.ok()) reply(Result<ApplyOutcome>(Error(outcome.breakdown())));
                                  else reply(std::move(outcome.value()));
                                });
      },
      arg<TaskChangeSet>(TaskChangeSet::kCommandArg), arg<bool>("confirm"));
}

}  // namespace mvd::ipc
