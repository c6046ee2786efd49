/*
 * Decides whether a folder may receive a dependency change, and turns the files an install touched
 * into an applied change set. The policy compares resolved paths and then looks for protected
 * words. The recorder reads each file as it stands after the run, pairs it with the earlier text
 * the caller kept, and saves the set once every file has passed its path checks.
 */
#include "agent/dependencies/dependency_policy.hpp"

#include <algorithm>
#include <vector>

#include "agent/dependencies/dependency_codes.hpp"
#include "agent/tasks/apply_sandbox.hpp"
#include "agent/tasks/task_history.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/process_output.hpp"
#include "records/content_hash.hpp"
#include "workspace/files/workspace_paths.hpp"
#include "workspace/files/workspace_root.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

bool holds_protected_word(const fs::path& canonical) {
  const std::string lowered = platform::ascii_lower(canonical.native());
  // This is a substring match over the whole path, so "/srv/MyGuardrails/app" is refused for
  // "guardrail". Only the path is lowered, hence the words in the list must be lower-case.
  return std::any_of(std::begin(kProtectedWorkspaceWords), std::end(kProtectedWorkspaceWords),
                     [&](std::string_view word) { return lowered.find(word) != std::string::npos; });
}

// The file's bytes now, read without following a link out of the
// workspace; none when there is no regular file there inside it.
std::optional<std::string> current_bytes(const fs::path& root, const fs::path& file) {
  auto opened = workspace::open_file_within_root(root, file);
  if (!opened) return std::nullopt;
  // Reading through the open descriptor keeps to the file that was checked, even if its path is
  // replaced in the meantime.
  auto read = platform::read_regular_file("/proc/self/fd/" + std::to_string(opened->handle.get()));
  return read ? std::move(read->bytes) : std::string();
}

Result<TaskFileChange> file_change(const fs::path& root, const DependencyFileChange& change) {
  std::string relative = change.path;
  // Backslashes are turned first so that the checks below see one separator: "\x" becomes "/x" and
  // is refused as absolute.
  std::replace(relative.begin(), relative.end(), '\\', '/');
  if (relative.find("..") != std::string::npos) return Error(std::string(kManifestPathRejected));
  if (!relative.empty() && (relative.front() == '/' || relative.find(':') != std::string::npos))
    return Error(std::string(kManifestPathRejected));
  const fs::path joined = root / fs::path(relative);
  if (!workspace::path_within_root(root, joined)) return Error(std::string(kManifestPathRejected));

  const std::optional<std::string> now = current_bytes(root, joined);
  TaskFileChange f;
  f.relative_path = relative;
  // No earlier text means "create"; earlier text with a file still there means "modify", and
  // without one "delete".
  f.operation = !change.previous ? "create" : now ? "modify" : "delete";
  if (change.previous) f.before_hash = ContentHash{content_hash(*change.previous)};
  if (now) f.after_hash = ContentHash{content_hash(*now)};
  // These are fixed marks per file, not line counts: 1 and 1 for a file that had earlier text, 1
  // and 0 for a new one.
  f.additions = 1;
  f.deletions = change.previous ? 1 : 0;
  f.diff = change.summary;
  f.disposition = "retained";
  f.previous_content = change.previous.value_or(std::string());
  // The hash above covers the raw bytes, so for a file that is not valid UTF-8 it need not match
  // this decoded text.
  f.proposed_content = platform::decode_utf8_lossy(now.value_or(std::string()));
  return f;
}

}  // namespace

Result<fs::path> dependency_workspace_policy(std::string_view workspace) {
  const fs::path canonical = TRY(require_workspace_dir(workspace));
  bool allowed = false;
  for (const std::string& root : apply_sandbox_roots()) {
    auto resolved = require_workspace_dir(root);
    // Both sides went through the same resolver, so the test is plain equality: a subfolder of a
    // root does not qualify. A root that cannot be resolved is skipped.
    if (resolved && *resolved == canonical) {
      allowed = true;
      break;
    }
  }
  if (!allowed || holds_protected_word(canonical)) return Error(std::string(dependency_code::kSandboxOnly));
  return canonical;
}

Result<TaskChangeSet> record_dependency_manifest_changes(std::string_view request_id, std::string_view task_id,
                                                         std::string_view workspace,
                                                         std::span<const DependencyFileChange> changes) {
  const fs::path root = TRY(canonical_workspace_dir(workspace));
  TaskChangeSet set;
  set.request_id = std::string(request_id);
  set.task_id = std::string(task_id);
  set.workspace = workspace::path_text(root);
  set.files.reserve(changes.size());
  // One refused path returns here, before numbering and saving, so no partial set reaches the
  // history.
  for (const DependencyFileChange& change : changes) set.files.push_back(TRY(file_change(root, change)));
  set.applied = true;
  TaskChangeSet::assign_cycle(set);
  if (set.cycle == 0) set.cycle = 1;
  save_task_history_cycle(set);
  return set;
}

}  // namespace mvd
