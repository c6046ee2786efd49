/*
 * Keeps the grants given to tasks and answers, from them and the sandbox roots, whether a change
 * may go ahead without asking. A grant is written by authorize_task and read back by the lookups,
 * each of which resolves the stored folder again before comparing. The decision on a candidate
 * runs a chain of refusals, from its shape through target, structural right and limits to its
 * fingerprint, and the first that applies ends it. The mutex-guarded registry is the only shared
 * state; the counters and the previous fingerprint belong to the caller.
 */
#include "agent/tasks/task_authorization.hpp"

#include <limits>
#include <map>
#include <mutex>
#include <system_error>

#include "agent/tasks/apply_sandbox.hpp"
#include "platform/ascii_text.hpp"
#include "records/content_hash.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_root.hpp"

namespace mvd {

namespace fs = std::filesystem;

namespace {

// Lookups return copies made under the lock, so callers can resolve paths on disk without holding
// it. A grant stays until its task id is stored again or everything is cleared.
class AuthorizationRegistry {
 public:
  std::optional<TaskAuthorization> find(std::string_view task_id) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(task_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void store(const TaskAuthorization& a) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(a.task_id, a);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
  }

 private:
  mutable std::mutex mutex_;
  // The transparent comparison lets find take a string_view without building a string.
  std::map<std::string, TaskAuthorization, std::less<>> entries_;
};

AuthorizationRegistry& authorizations() {
  static AuthorizationRegistry registry;
  return registry;
}

// A stored folder that no longer resolves, for example because it was deleted, counts as
// different, so its grant stops matching.
bool same_folder(std::string_view stored, const fs::path& canonical) {
  auto resolved = require_workspace_dir(stored);
  return resolved.ok() && *resolved == canonical;
}

std::string folded_operation(std::string_view operation) {
  return platform::ascii_lower(trim_unicode_space(operation));
}

}  // namespace

// Nothing is stored unless the folder resolves and passes the sandbox test, so a failed call
// leaves an earlier grant as it was.
Result<TaskAuthorization> authorize_task(std::string_view request_id, std::string_view task_id,
                                         std::string_view workspace, bool structural) {
  const std::string_view task = trim_unicode_space(task_id);
  const fs::path root = TRY(require_workspace_dir(workspace));
  const std::vector<std::string> roots = apply_sandbox_roots();
  // With no roots configured there is no sandbox limit, and any folder that resolves is accepted.
  if (!roots.empty() && !workspace_in_sandbox(root, roots)) return Error(std::string(kOutsideSandboxText));
  // Asking again without the structural flag does not take it away for the same folder. A new
  // grant for another folder starts without it, so the right can't move from one folder to the
  // next.
  if (!structural) {
    auto previous = authorizations().find(task);
    structural = previous && previous->structural && same_folder(previous->workspace, root);
  }
  TaskAuthorization granted{std::string(trim_unicode_space(request_id)), std::string(task), root.string(),
                            structural};
  authorizations().store(granted);
  return granted;
}

void clear_task_authorizations_for_tests() { authorizations().clear(); }

std::optional<TaskAuthorization> task_authorization_for(std::string_view task_id) {
  return authorizations().find(task_id);
}

bool task_authorized_for_workspace(std::string_view task_id, const fs::path& canonical_workspace) {
  auto found = authorizations().find(task_id);
  return found && same_folder(found->workspace, canonical_workspace);
}

// The right holds for one task in one folder: a structural grant for another folder gives no.
bool structural_authorization_for(std::string_view task_id, std::string_view workspace) {
  auto root = require_workspace_dir(workspace);
  if (!root) return false;
  auto found = authorizations().find(task_id);
  return found && found->structural && same_folder(found->workspace, *root);
}

// The comparison is for equality, so with the root /work/a the folder /work/a/b gives false. The
// error_code form keeps a missing root from throwing.
bool workspace_in_sandbox(const fs::path& canonical_workspace, std::span<const std::string> roots) {
  for (const auto& root : roots) {
    std::error_code ec;
    const fs::path resolved = fs::canonical(fs::path(root), ec);
    if (!ec && resolved == canonical_workspace) return true;
  }
  return false;
}

// The sandbox test comes before the autonomy word, so no word can reach past it. Only approve_task
// needs a stored grant; always_ask and any unknown word fall through to no.
bool autonomy_allows_auto_apply(std::string_view autonomy, std::string_view task_id, std::string_view workspace,
                                bool enabled) {
  if (!enabled) return false;
  auto root = require_workspace_dir(workspace);
  if (!root) return false;
  const std::vector<std::string> roots = apply_sandbox_roots();
  if (!roots.empty() && !workspace_in_sandbox(*root, roots)) return false;
  const std::string_view word = trim_unicode_space(autonomy);
  if (word == "safe_auto" || word == "autonomous_workspace") return true;
  if (word == "approve_task") return task_authorized_for_workspace(task_id, *root);
  return false;
}

bool is_automatic_operation(std::string_view operation) {
  const std::string op = folded_operation(operation);
  return op == "create" || op == "modify";
}

bool is_structural_operation(std::string_view operation) {
  const std::string op = folded_operation(operation);
  return op == "move" || op == "delete" || op == "rename";
}

// The line feeds mark where each part ends, so path "ab" with destination "c" hashes differently
// from "a" with "bc". The order of the files counts too.
std::uint64_t candidate_fingerprint_text(std::span<const CandidateFileRef> files) {
  Fnv1a64 h;
  for (const auto& f : files) {
    h.update(f.relative_path);
    h.update("\n");
    h.update(f.destination);
    h.update("\n");
    h.update(f.proposed_content);
    h.update("\n");
  }
  return h.value();
}

namespace {

AutoApplyOutcome refused(std::string_view reason) {
  AutoApplyOutcome o;
  o.kind = AutoApplyOutcome::Kind::Refused;
  o.reason = std::string(reason);
  return o;
}

// Task ids must match byte for byte, while folders are compared once resolved, so two spellings of
// one folder agree. A folder that fails to resolve gives false.
bool same_target(std::string_view workspace, std::string_view task_id, const CandidateView& candidate) {
  if (candidate.task_id != task_id) return false;
  auto given = require_workspace_dir(workspace);
  auto own = require_workspace_dir(candidate.workspace);
  return given.ok() && own.ok() && *given == *own;
}

// Comparing against the space left avoids the overflow that adding first could cause: with a at 2
// below the maximum and b at 5, the result is the maximum.
std::uint32_t saturating_add(std::uint32_t a, std::size_t b) {
  constexpr std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  return b >= max - a ? max : a + static_cast<std::uint32_t>(b);
}

}  // namespace

// Has no side effects on the grants or counters, so the caller must update its counters and keep
// the fingerprint itself.
AutoApplyOutcome auto_apply_candidate(std::string_view workspace, std::string_view task_id,
                                      const CandidateView& candidate, const AutoApplyCounters& counters,
                                      std::optional<std::uint64_t> previous_fingerprint) {
  if (candidate.files.empty()) return refused("candidate is empty");
  // The whole list is read before the structural right is checked, so one unknown operation
  // refuses the candidate even when a structural one stands before it.
  bool structural = false;
  for (const auto& f : candidate.files) {
    if (is_structural_operation(f.operation)) structural = true;
    else if (!is_automatic_operation(f.operation)) return refused("operation is not automatic");
  }
  // The candidate's own task and folder must be the ones this run applies
  // for: authorization and sandbox are checked on the workspace argument.
  if (!same_target(workspace, task_id, candidate)) return refused("sandbox");
  // This is its own outcome rather than a refusal, so the caller can tell a missing grant from a
  // candidate that can't be applied.
  if (structural && !structural_authorization_for(task_id, candidate.workspace)) {
    AutoApplyOutcome o;
    o.kind = AutoApplyOutcome::Kind::StructuralAuthorizationRequired;
    return o;
  }
  // The candidate's own files count towards the limit of 30: with 28 applied, 2 more pass and 3
  // are refused.
  if (counters.fix_cycles > 4 || counters.files_applied > 29 || counters.auto_turns > 5 ||
      saturating_add(counters.files_applied, candidate.files.size()) > 30)
    return refused("limit");
  const std::uint64_t fingerprint = candidate_fingerprint_text(candidate.files);
  // Stops a run that proposes the same content twice in a row; only the one previous fingerprint
  // is compared.
  if (previous_fingerprint && *previous_fingerprint == fingerprint) return refused("no-progress");
  AutoApplyOutcome ready;
  ready.kind = AutoApplyOutcome::Kind::ReadyToApply;
  ready.fingerprint = fingerprint;
  ready.roots = apply_sandbox_roots();
  if (ready.roots.empty()) ready.roots.emplace_back(workspace);
  return ready;
}

// The search is case-sensitive and looks anywhere in the text, so rewording an apply error can
// change how it is classed.
bool is_sandbox_apply_error(std::string_view error) {
  return error.find("sandbox") != std::string_view::npos || error.find("not a directory") != std::string_view::npos ||
         error.find("outside") != std::string_view::npos;
}

}  // namespace mvd
