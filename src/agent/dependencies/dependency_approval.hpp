// The user's consent to dependency changes. Requests that the agent tools
// accept while the task holds no approval are parked per task, in memory
// only, oldest first; approving records a standing approval of the task for
// the request's workspace and carries out the parked requests of that
// workspace one by one; refusing drops them. Each registry has its own
// mutex, held for one map operation and nothing else, so the runs happen
// outside both locks.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/dependencies/dependency_run.hpp"
#include "app/task_control.hpp"
#include "platform/result.hpp"

namespace mvd {

inline constexpr std::string_view kNothingParkedText = "aucune dépendance en attente";
inline constexpr std::string_view kParkedForOtherWorkspaceText =
    "dépendances en attente pour un autre espace de travail : ";

class PendingDependencyRegistry {
 public:
  void queue(const PendingDependencyRequest& request);
  std::vector<PendingDependencyRequest> list(std::string_view task_id) const;
  std::vector<PendingDependencyRequest> take(std::string_view task_id);
  void discard(std::string_view task_id);
  // Puts requests back at the head of the task's list, in their order,
  // before any parked meanwhile.
  void restore(std::string_view task_id, std::vector<PendingDependencyRequest> requests);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::vector<PendingDependencyRequest>> parked_;
};

struct DependencyApproval {
  std::string request_id;
  std::string task_id;
  std::string workspace;
};

class DependencyApprovalRegistry {
 public:
  void record(DependencyApproval approval);
  std::optional<DependencyApproval> find(std::string_view task_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, DependencyApproval, std::less<>> approvals_;
};

// The process-wide registries, made on first use.
PendingDependencyRegistry& pending_dependency_registry();
DependencyApprovalRegistry& dependency_approval_registry();

void record_dependency_approval(std::string_view request_id, std::string_view task_id, std::string_view workspace);
// The task holds an approval whose folder is the given one (both resolved,
// compared by components).
bool has_dependency_approval(std::string_view task_id, std::string_view workspace);

// Carries out one request in a folder under a control record.
using DependencyChangeRunner = std::function<Result<DependencyRunResult>(
    const PendingDependencyRequest&, const std::filesystem::path&, const TaskControlPtr&)>;

// The body of `dependency_approve`: the policy's answer for `workspace`
// first; then the task's requests parked for that folder run in order,
// those of other folders staying parked. After a failed run the requests
// not yet run go back to the head of the list and the answer is the run's
// failure. Success answers the last run's record in its compact form, with
// "journal_error" after its twenty members when its journal was not written.
Result<std::string> approve_dependency_requests(std::string_view request_id, std::string_view task_id,
                                                std::string_view workspace, const DependencyChangeRunner& run);

// The compact record, with "journal_error" appended when there is one.
std::string dependency_approval_answer(const DependencyRunResult& result);

// The body of `dependency_refuse`: drops the task's parked requests.
bool refuse_dependency_requests(std::string_view task_id);

}  // namespace mvd
