/*
 * Removes the node_modules folder that a recorded npm run created, once the request's record, the
 * workspace and the change set all agree that it belongs to that run. Each check that does not
 * hold returns success, because then there is nothing of this run to remove; only a failed removal
 * is an error.
 */
#include "agent/dependencies/dependency_undo.hpp"

#include <mutex>
#include <string>

#include "agent/dependencies/dependency_record.hpp"
#include "agent/dependencies/dependency_run.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/files/workspace_root.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

using Remover = std::function<std::error_code(const fs::path&)>;

std::mutex& remover_lock() {
  static std::mutex m;
  return m;
}
Remover& remover_slot() {
  static Remover remover;
  return remover;
}

// The remover is copied under the lock and called after it is released, so a long removal blocks
// no other thread and a remover may itself call set_dependency_tree_remover.
std::error_code remove_tree(const fs::path& path) {
  Remover seam;
  {
    std::lock_guard hold(remover_lock());
    seam = remover_slot();
  }
  if (seam) return seam(path);
  std::error_code ec;
  fs::remove_all(path, ec);  // links are removed, never followed
  return ec;
}

// The set is the one the run recorded: only its manifest and lock file,
// each with the summary the run gave it.
bool is_run_change_set(const DependencyEffectRecord& record, const std::vector<TaskFileChange>& files) {
  // An empty set would pass the loop below unchecked, so it is refused here.
  if (files.empty()) return false;
  // Only these three fields are filled, so the comparison holds as long as the two summaries
  // depend on nothing else in the request.
  PendingDependencyRequest request;
  request.operation = record.operation;
  request.package = record.package;
  request.version = record.version;
  for (const TaskFileChange& f : files) {
    const bool manifest = f.relative_path == record.manifest && f.diff == dependency_manifest_summary(request);
    const bool lockfile = f.relative_path == record.lockfile && f.diff == dependency_lockfile_summary(request);
    if (!manifest && !lockfile) return false;
  }
  return true;
}

}  // namespace

void set_dependency_tree_remover(Remover remover) {
  std::lock_guard hold(remover_lock());
  remover_slot() = std::move(remover);
}

Result<void> undo_dependency_install(std::string_view request_id, std::string_view workspace,
                                     const std::vector<TaskFileChange>& files) {
  const std::optional<DependencyEffectRecord> record = DependencyEffectRecord::load(request_id);
  if (!record) return {};
  auto given = require_workspace_dir(workspace);
  if (!given) return {};
  auto recorded = require_workspace_dir(record->workspace);
  if (!recorded || *recorded != *given) return {};
  if (record->task_id.empty() || record->ecosystem != "npm") return {};
  if (!record->node_modules_created || record->node_modules_existed) return {};
  if (!is_run_change_set(*record, files)) return {};

  const fs::path joined = *given / "node_modules";
  std::error_code ec;
  if (!fs::is_directory(joined, ec)) return {};
  fs::path resolved = fs::canonical(joined, ec);
  if (ec) resolved = joined;
  // The link's target is what gets judged: a node_modules leading to the workspace itself or out
  // of it is left alone.
  if (resolved == *given || !workspace::path_within_root(*given, resolved)) return {};

  // Takes the joined path, not the resolved one, so with the default removal a link inside the
  // workspace goes and its target stays.
  if (const std::error_code failed = remove_tree(joined))
    return Error("undo failed: " + failed.message() + " (os error " + std::to_string(failed.value()) + ")");
  return {};
}

}  // namespace mvd
