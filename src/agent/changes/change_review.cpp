#include "agent/changes/change_review.hpp"

#include "agent/dependencies/dependency_undo.hpp"

#include <dirent.h>
#include <unistd.h>

#include <memory>

#include "agent/changes/apply_prior.hpp"
#include "agent/changes/change_apply.hpp"
#include "agent/tasks/task_activity.hpp"
#include "agent/tasks/task_history.hpp"
#include "app/refusal_codes.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/files/workspace_writes.hpp"

namespace mvd {
namespace {

constexpr std::string_view kNotInTask = "file is not in this task";

// The path inside the workspace, "/" separated, "." and ".." resolved; none
// when it is absolute or leaves the workspace.
std::optional<std::string> lexical_relative(std::string_view path) {
  std::string text(trim_unicode_space(path));
  for (char& c : text)
    if (c == '\\') c = '/';
  if (text.empty() || text.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    if (piece == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(piece);
    }
    start = end + 1;
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const std::string& p : parts) out.append(out.empty() ? "" : "/").append(p);
  return out;
}

Error undo_failed(const std::string& why) {
  return Error("undo failed: " + why, std::string(refusal::kUndoFailed));
}

TaskChangeSet review_unapplied(std::string_view action, std::string_view path, const TaskChangeSet& set,
                               Result<TaskChangeSet>& error) {
  TaskChangeSet copy = set;
  const bool file_action = action == "undo_file" || action == "keep_file";
  if (file_action) {
    if (set.closed) {
      error = Error("proposal is closed", std::string(refusal::kProposalClosed));
      return copy;
    }
    for (TaskFileChange& f : copy.files)
      if (f.relative_path == path) {
        f.disposition = action == "undo_file" ? "discarded" : "retained";
        return copy;
      }
    error = Error(std::string(kNotInTask), std::string(refusal::kNotInTask));
    return copy;
  }
  if (action == "undo_all") {
    for (TaskFileChange& f : copy.files) f.disposition = "discarded";
    copy.closed = true;
  } else if (action == "keep_all") {
    if (!set.closed)
      for (TaskFileChange& f : copy.files) f.disposition = "retained";
  } else {
    error = Error("unsupported review action");
  }
  return copy;
}

}  // namespace

Result<void> check_undo_conflict(std::string_view workspace, const TaskFileChange& change) {
  return check_holds_applied_result(workspace, change.operation, change.relative_path, change.destination,
                                    change.after_hash ? std::optional(change.after_hash->value) : std::nullopt);
}

Result<void> undo_file_change(std::string_view workspace, const TaskFileChange& change, std::string_view request_id,
                              std::uint32_t cycle) {
  TRY(check_undo_conflict(workspace, change));
  const std::filesystem::path root = TRY(canonical_workspace_dir(workspace));
  const std::optional<std::string> target = lexical_relative(change.relative_path);
  const bool moved = change.operation == "rename" || change.operation == "move";
  const std::optional<std::string> destination = moved ? lexical_relative(change.destination) : std::nullopt;
  if (!target || (moved && !destination)) return Error("path escapes the workspace", std::string(refusal::kEscapesWorkspace));
  workspace::WorkspaceDir dir = TRY(workspace::WorkspaceDir::open(root));
  const std::string temp = workspace::write_temp_name(*target, std::to_string(::getpid()) + "-undo");
  const AppliedKept kept = find_applied(request_id, cycle, change.relative_path);
  const std::optional<PriorBytes>& exact = kept.prior;
  const std::string& bytes = exact ? exact->bytes : change.previous_content;

  auto entry_there = [&](const std::string& rel) -> Result<bool> {
    Result<std::optional<workspace::EntryInfo>> e = dir.entry(rel);
    if (!e) return undo_failed(e.message());
    return e->has_value();
  };
  if (change.operation == "create") {
    if (auto removed = dir.remove_file(*target); !removed) return undo_failed(removed.message());
    // Only the folders the application made go; one that was there before
    // stays, even empty.
    dir.remove_folders_if_empty(kept.made_folders);
    return {};
  }
  if (change.operation == "delete") {
    if (TRY(entry_there(*target))) return Error(std::string(kChangedSinceAgentEdit) + change.relative_path);
    if (auto made = dir.make_parents(*target); !made) return undo_failed(made.message());
    const std::optional<mode_t> mode = exact ? std::optional<mode_t>(exact->mode) : std::nullopt;
    if (auto w = dir.create_file(*target, bytes, mode, temp); !w) return undo_failed(w.message());
    return {};
  }
  if (moved) {
    if (TRY(entry_there(*target))) return Error(std::string(kChangedSinceAgentEdit) + change.relative_path);
    if (auto made = dir.make_parents(*target); !made) return undo_failed(made.message());
    if (auto r = dir.rename_noreplace(*destination, *target); !r) return undo_failed(r.message());
    dir.remove_folders_if_empty(kept.made_folders);
    return {};
  }
  Result<std::optional<workspace::EntryInfo>> now = dir.entry(*target);
  if (!now) return undo_failed(now.message());
  const mode_t mode = exact ? exact->mode : *now ? (*now)->mode : 0644;
  if (auto w = dir.replace_file(*target, bytes, mode, temp, std::optional<std::optional<std::uint64_t>>(change.after_hash ? std::optional(change.after_hash->value) : std::nullopt));
      !w)
    return undo_failed(w.message());
  return {};
}

Result<TaskChangeSet> review_change_set(std::string_view action, std::string_view path, const TaskChangeSet& set) {
  if (!set.applied) {
    Result<TaskChangeSet> error = TaskChangeSet{};
    TaskChangeSet copy = review_unapplied(action, path, set, error);
    if (!error) return error;
    return copy;
  }
  const std::string& rid = set.request_id;
  const std::string& tid = set.task_id;
  if (action == "undo_file") {
    const TaskFileChange* file = nullptr;
    for (const TaskFileChange& f : set.files)
      if (f.relative_path == path && f.disposition == "retained") {
        file = &f;
        break;
      }
    if (!file) return Error(std::string(kNotInTask), std::string(refusal::kNotInTask));
    record_task_activity(rid, tid, "undo.started", "path=" + file->relative_path);
    TRY(undo_file_change(set.workspace, *file, rid, set.cycle));
    TaskChangeSet copy = set;
    for (TaskFileChange& f : copy.files)
      if (f.relative_path == path) {
        f.disposition = "reverted";
        break;
      }
    record_task_activity(rid, tid, "undo.completed", "path=" + std::string(path));
    save_task_history_cycle(copy);
    return copy;
  }
  if (action == "undo_all") {
    const auto retained = retained_file_changes(set.files);
    for (const TaskFileChange& f : retained) {
      if (auto check = check_undo_conflict(set.workspace, f); !check) {
        record_task_activity(rid, tid, "undo.conflict", "path=" + f.relative_path);
        return check.error();
      }
    }
    record_task_activity(rid, tid, "undo.started", "all");
    for (const TaskFileChange& f : retained) TRY(undo_file_change(set.workspace, f, rid, set.cycle));
    TaskChangeSet copy = set;
    for (TaskFileChange& f : copy.files)
      if (f.disposition == "retained") f.disposition = "reverted";
    record_task_activity(rid, tid, "undo.completed", "all");
    save_task_history_cycle(copy);
    TRY(undo_dependency_install(rid, set.workspace, set.files));
    return copy;
  }
  if (action == "keep_file" || action == "keep_all") return set;
  return Error("unsupported review action");
}

std::vector<std::reference_wrapper<const TaskFileChange>> retained_file_changes(
    const std::vector<TaskFileChange>& files) {
  std::vector<std::reference_wrapper<const TaskFileChange>> out;
  for (const TaskFileChange& f : files)
    if (f.disposition == "retained") out.emplace_back(f);
  return out;
}

std::vector<std::reference_wrapper<TaskFileChange>> retained_file_changes(std::vector<TaskFileChange>& files) {
  std::vector<std::reference_wrapper<TaskFileChange>> out;
  for (TaskFileChange& f : files)
    if (f.disposition == "retained") out.emplace_back(f);
  return out;
}

std::vector<std::string> file_change_paths(const std::vector<std::reference_wrapper<const TaskFileChange>>& changes) {
  std::vector<std::string> paths;
  paths.reserve(changes.size());
  for (const TaskFileChange& c : changes) paths.push_back(c.relative_path);
  return paths;
}

std::vector<std::string> sibling_entry_names(const std::filesystem::path& folder,
                                             std::optional<std::string_view> leave_out, std::size_t limit) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return names;
  while (names.size() < limit) {
    const dirent* entry = readdir(dir.get());
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!platform::is_valid_utf8(name)) continue;
    if (leave_out && name == *leave_out) continue;
    names.emplace_back(name);
  }
  return names;
}

void add_test_file_argument(platform::ProcessSpec& command, std::string_view test_file) {
  command.args.emplace_back(test_file);
}

}  // namespace mvd
