// Carrying out one approved dependency request: the package manager of its
// ecosystem (npm through node, or cargo) with a fixed argument list and no
// shell under the controlled process runner, its outcome mapped to a code,
// the manifest and lock-file changes recorded as an applied change set, and
// the effect record written as the request's journal. npm is pointed at the
// registry the request was checked against, so a project's .npmrc cannot
// send the download elsewhere; its install scripts never run.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dependencies/dependency_record.hpp"
#include "app/task_control.hpp"
#include "platform/result.hpp"
#include "records/change_set.hpp"

namespace mvd {

// A dependency change that waits for the user, parked under its task id.
struct PendingDependencyRequest {
  std::string request_id;
  std::string task_id;
  std::string workspace;  // the folder the workspace policy accepted, as text
  std::string ecosystem;  // "npm" or "cargo"
  std::string package;
  std::string version;    // empty for a removal
  std::string registry;   // base address the request was resolved against
  std::string operation;  // "add" or "remove"

  friend bool operator==(const PendingDependencyRequest&, const PendingDependencyRequest&) = default;
};

// What a run that carried the change out hands back. `journal_error` is
// the text of a journal that could not be written (the change still counts).
struct DependencyRunResult {
  TaskChangeSet change_set;
  DependencyEffectRecord record;
  std::optional<std::string> journal_error;
};

inline constexpr std::chrono::seconds kDependencyRunLimit{180};

// What a run notes of the workspace before the package manager starts.
struct DependencyRunBefore {
  std::optional<std::string> manifest;  // its text when a regular UTF-8 file
  std::optional<std::string> lockfile;
  bool node_modules_existed = false;
  std::uint64_t started_at = 0;
};

// Manifest and lock file of an ecosystem: Cargo's for "cargo", npm's for
// anything else.
struct DependencyFiles {
  std::string_view manifest;
  std::string_view lockfile;
};
DependencyFiles dependency_files(std::string_view ecosystem);

// The fixed argument lists (after the program). The name (and for an
// install the version) is checked first; a refusal is the check's code.
// npm's lists end with "--registry=" and the registry.
Result<std::vector<std::string>> npm_install_arguments(std::string_view npm_cli, std::string_view name,
                                                       std::string_view version, std::string_view registry);
Result<std::vector<std::string>> npm_uninstall_arguments(std::string_view npm_cli, std::string_view name,
                                                         std::string_view registry);
Result<std::vector<std::string>> cargo_add_arguments(std::string_view name, std::string_view version);
Result<std::vector<std::string>> cargo_remove_arguments(std::string_view name);

// DEPENDENCY_NO_ARBITRARY_COMMAND when an argument holds "&&", "|" or ";".
Result<void> refuse_chained_arguments(const std::vector<std::string>& arguments);

// The code of a package manager run that ended without exit code 0, from
// its output excerpts (ASCII letters lowered): DEPENDENCY_NOT_FOUND,
// NETWORK_UNAVAILABLE or INSTALL_FAILED.
std::string_view classify_dependency_failure(std::string_view stdout_excerpt, std::string_view stderr_excerpt);

// The whole run: the program and its arguments, at most 180 s under the
// controlled runner, the outcome's code, then finish_dependency_change.
Result<DependencyRunResult> run_dependency_change(const PendingDependencyRequest& request,
                                                  const std::filesystem::path& folder, const TaskControlPtr& control);

DependencyRunBefore note_dependency_run_before(const PendingDependencyRequest& request,
                                              const std::filesystem::path& folder);

// After a package manager run that ended with 0: the activity events of the
// two files, their changes as the applied change set, the effect record and
// its journal.
Result<DependencyRunResult> finish_dependency_change(const PendingDependencyRequest& request,
                                                     const std::filesystem::path& folder,
                                                     const DependencyRunBefore& before);

// The diff texts of the recorded manifest and lock-file changes.
std::string dependency_manifest_summary(const PendingDependencyRequest& request);
std::string dependency_lockfile_summary(const PendingDependencyRequest& request);

}  // namespace mvd
