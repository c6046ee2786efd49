/*
 * Gathers what applying a change set needs, the guardrail and the allowed roots, and binds the
 * page's commands to it. apply_task_change_set runs the whole apply on the calling thread, whereas
 * the bound command splits it: the writes happen first, and their result is then handed to the
 * blocking pool to be finished. Both take their guardrail and roots from the same two helpers, so
 * a rule changed there reaches both.
 */
#include "agent/change_set_commands.hpp"

#include <memory>

#include "agent/apply_sandbox.hpp"
#include "agent/change_review.hpp"
#include "agent/task_authorization.hpp"
#include "app/run_time.hpp"
#include "profiles/profile_checks.hpp"
#include "profiles/profile_store.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

// An unreadable active profile does not stop the apply: the default profile's mode is used and the
// note preface says so.
ApplyGuardrail apply_command_guardrail(bool confirm) {
  ApplyGuardrail g;
  Result<profile::ActiveProfile> active = profile::profile_get_active();
  if (active) {
    g.mode = active->profile.guardrail.mode;
  } else {
    g.mode = profile::default_profile().guardrail.mode;
    g.note_preface = std::string(kProfileUnreadableNote);
  }
  g.objective = std::string(kApplyObjective);
  // The confirmation belongs to this call: the first change that asks takes
  // it, and whatever is left goes with the call.
  auto granted = std::make_shared<bool>(confirm);
  // With confirm true, successive calls give true, false, false. The flag sits behind a shared
  // pointer so that copies of this callable spend the same confirmation instead of one each.
  g.take_confirmation = [granted] { return std::exchange(*granted, false); };
  return g;
}

// Configured roots win outright, and the authorization is consulted only when there are none. An
// empty result means that neither source gave a root.
std::vector<std::string> apply_roots_for(const TaskChangeSet& set) {
  std::vector<std::string> roots = apply_sandbox_roots();
  if (!roots.empty()) return roots;
  const std::optional<TaskAuthorization> auth = task_authorization_for(set.task_id);
  if (!auth) return roots;
  const std::string_view authorized = trim_unicode_space(auth->workspace);
  if (authorized.empty()) return roots;
  Result<std::filesystem::path> a = canonical_workspace_dir(authorized);
  Result<std::filesystem::path> w = canonical_workspace_dir(set.workspace);
  // Comparing canonical paths lets two spellings of one folder match; if either cannot be
  // resolved, no root is added.
  if (a && w && *a == *w) roots.push_back(a->string());
  return roots;
}

Result<ApplyOutcome> apply_task_change_set(const TaskChangeSet& set, bool confirm) {
  const ApplyGuardrail guardrail = apply_command_guardrail(confirm);
  return apply_change_set(set, apply_roots_for(set), guardrail);
}

}  // namespace mvd

namespace mvd::ipc {

// The apply handler keeps a reference to run_time, which must therefore outlive the binding.
void bind_change_set_commands(CommandRegistry& r, RunTime& run_time) {
  r.bind(
      "review_change_set",
      [](std::string action, std::optional<std::string> path, TaskChangeSet set) {
        // An absent path reaches the review as an empty string, so the two cannot be told apart
        // there.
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
          // A failed write stage replies here and returns, so nothing is spawned and the reply is
          // sent once.
          reply(Result<ApplyOutcome>(std::move(written).error()));
          return;
        }
        // Shared ownership keeps the written state alive after this handler returns. The task
        // moves out of it, so it can run only once.
        auto shared = std::make_shared<WrittenApply>(std::move(written).value());
        run_time.spawn_blocking([shared] { return Result<ApplyOutcome>(finish_applied_set(std::move(*shared))); },
                                [reply](auto outcome) {
                                  // A breakdown of the background task itself becomes an error
                                  // reply, so the page still gets an answer; an outcome the task
                                  // did return passes through unchanged.
                                  if (!outcome.ok()) reply(Result<ApplyOutcome>(Error(outcome.breakdown())));
                                  else reply(std::move(outcome.value()));
                                });
      },
      arg<TaskChangeSet>(TaskChangeSet::kCommandArg), arg<bool>("confirm"));
}

}  // namespace mvd::ipc
