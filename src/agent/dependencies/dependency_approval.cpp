/*
 * Keeps dependency changes waiting per task and carries them out on approval. An approval takes
 * the task's whole list out of the pending registry, works on that local copy with no lock held,
 * and puts back what it did not complete, so an exit with requests in hand has to re-park them
 * first. Approvals sit in a second registry, one per task, and outlast the runs they allowed.
 * Workspaces are stored as text and resolved again whenever they are compared.
 */
#include "agent/dependencies/dependency_approval.hpp"

#include <iterator>

#include "agent/dependencies/dependency_policy.hpp"
#include "records/json/writer.hpp"
#include "workspace/files/workspace_root.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// A stored workspace that no longer resolves equals no folder, so its requests stay parked.
bool same_folder(std::string_view workspace, const fs::path& folder) {
  auto resolved = require_workspace_dir(workspace);
  return resolved && *resolved == folder;
}

}  // namespace

void PendingDependencyRegistry::queue(const PendingDependencyRequest& request) {
  std::lock_guard hold(mutex_);
  parked_[request.task_id].push_back(request);
}

std::vector<PendingDependencyRequest> PendingDependencyRegistry::list(std::string_view task_id) const {
  std::lock_guard hold(mutex_);
  auto it = parked_.find(std::string(task_id));
  return it == parked_.end() ? std::vector<PendingDependencyRequest>{} : it->second;
}

std::vector<PendingDependencyRequest> PendingDependencyRegistry::take(std::string_view task_id) {
  std::lock_guard hold(mutex_);
  // The list leaves the map under a single lock: of two approvals racing for one task, one gets
  // the requests and the other an empty list.
  auto node = parked_.extract(std::string(task_id));
  return node ? std::move(node.mapped()) : std::vector<PendingDependencyRequest>{};
}

void PendingDependencyRegistry::discard(std::string_view task_id) {
  std::lock_guard hold(mutex_);
  parked_.erase(std::string(task_id));
}

void PendingDependencyRegistry::restore(std::string_view task_id, std::vector<PendingDependencyRequest> requests) {
  // Without this return the operator[] below would create an empty entry for the task.
  if (requests.empty()) return;
  std::lock_guard hold(mutex_);
  std::vector<PendingDependencyRequest>& list = parked_[std::string(task_id)];
  list.insert(list.begin(), std::make_move_iterator(requests.begin()), std::make_move_iterator(requests.end()));
}

void DependencyApprovalRegistry::record(DependencyApproval approval) {
  std::lock_guard hold(mutex_);
  // The key is copied first because the approval is moved in the next statement. A later approval
  // for another workspace replaces the earlier one.
  std::string key = approval.task_id;
  approvals_.insert_or_assign(std::move(key), std::move(approval));
}

std::optional<DependencyApproval> DependencyApprovalRegistry::find(std::string_view task_id) const {
  std::lock_guard hold(mutex_);
  auto it = approvals_.find(task_id);
  if (it == approvals_.end()) return std::nullopt;
  return it->second;
}

PendingDependencyRegistry& pending_dependency_registry() {
  static PendingDependencyRegistry registry;
  return registry;
}

DependencyApprovalRegistry& dependency_approval_registry() {
  static DependencyApprovalRegistry registry;
  return registry;
}

void record_dependency_approval(std::string_view request_id, std::string_view task_id, std::string_view workspace) {
  dependency_approval_registry().record(
      DependencyApproval{std::string(request_id), std::string(task_id), std::string(workspace)});
}

bool has_dependency_approval(std::string_view task_id, std::string_view workspace) {
  auto given = require_workspace_dir(workspace);
  if (!given) return false;
  auto approval = dependency_approval_registry().find(task_id);
  return approval && same_folder(approval->workspace, *given);
}

std::string dependency_approval_answer(const DependencyRunResult& result) {
  std::string text = dependency_record_compact_text(result.record);
  if (result.journal_error) {
    // Relies on the record ending in a brace and having a member before it: {"a":1} becomes
    // {"a":1,"journal_error":"x"}.
    text.pop_back();  // the closing brace
    text += ",\"journal_error\":";
    text += json::to_compact(json::Value(*result.journal_error));
    text += '}';
  }
  return text;
}

Result<std::string> approve_dependency_requests(std::string_view request_id, std::string_view task_id,
                                                std::string_view workspace, const DependencyChangeRunner& run) {
  // Runs before the take, so a refused workspace leaves the parked list untouched.
  const fs::path folder = TRY(dependency_workspace_policy(workspace));
  PendingDependencyRegistry& pending = pending_dependency_registry();
  std::vector<PendingDependencyRequest> parked = pending.take(task_id);
  if (parked.empty()) return Error(std::string(kNothingParkedText));

  // Each request runs only in the folder it was parked for; the others
  // wait, and so does whatever a failed run leaves undone, in order.
  std::vector<bool> here(parked.size());
  std::optional<std::size_t> first_here;
  for (std::size_t i = 0; i < parked.size(); ++i) {
    // Decided once per request, because the run loop and the re-parking must agree even if a run
    // changes folders.
    here[i] = same_folder(parked[i].workspace, folder);
    if (here[i] && !first_here) first_here = i;
  }
  // With requests 0, 2 and 3 for this folder and 1 for another, a failure at 2 restores 1, 2 and
  // 3, the failed one included. Passing parked.size() restores only 1. The entries are moved out,
  // so parked must not be read afterwards.
  auto park_again_from = [&](std::size_t from) {
    std::vector<PendingDependencyRequest> back;
    for (std::size_t i = 0; i < parked.size(); ++i)
      if (!here[i] || i >= from) back.push_back(std::move(parked[i]));
    pending.restore(task_id, std::move(back));
  };
  if (!first_here) {
    // Copied before the re-parking moves the requests away.
    std::string other = parked.front().workspace;
    park_again_from(parked.size());
    return Error(std::string(kParkedForOtherWorkspaceText) + other);
  }
  record_dependency_approval(request_id, task_id, folder.string());

  const TaskControlPtr control = std::make_shared<TaskControl>();
  std::optional<DependencyRunResult> last;
  for (std::size_t i = *first_here; i < parked.size(); ++i) {
    if (!here[i]) continue;
    // The lambda catches a policy refusal in `done`; a TRY in the outer body would return at once
    // and lose the requests already taken.
    Result<DependencyRunResult> done = [&]() -> Result<DependencyRunResult> {
      const fs::path checked = TRY(dependency_workspace_policy(parked[i].workspace));
      return run(parked[i], checked, control);
    }();
    if (!done) {
      park_again_from(i);
      return Error(done.message());
    }
    last = std::move(done).value();
  }
  park_again_from(parked.size());
  // `last` is set here: at least one request matched, and a failed run has already returned.
  return dependency_approval_answer(*last);
}

bool refuse_dependency_requests(std::string_view task_id) {
  pending_dependency_registry().discard(task_id);
  return true;
}

}  // namespace mvd
