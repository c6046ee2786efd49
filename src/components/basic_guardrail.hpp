// mvd_basic, the built-in guardrail every proposed file change passes before
// it is written: the path stays in the workspace and names no secret or
// system zone, the content carries no secret or destructive command, the
// change fits the task's objective, and deletions, renames and moves need
// the user's confirmation. After the write it re-reads each file.
//
// The mode, objective and confirmation grant a check runs under live in a
// BasicGuardContext owned by one apply call or kept for one task, so two
// tasks or a task and a user's apply never read each other's context, and
// a grant dies with the call that was given it.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace mvd::components {

struct BasicCheckOutcome {
  enum class Kind { Allowed, ConfirmationRequired, Blocked };
  Kind kind = Kind::Allowed;
  std::string message;  // empty for Allowed
  // Beside a refusal the page words on its own (a secret, a dangerous
  // operation, an action off the task, a path outside the workspace).
  std::string reason_code;

  static BasicCheckOutcome allowed() { return {}; }
  static BasicCheckOutcome confirmation_required(std::string m) { return {Kind::ConfirmationRequired, std::move(m), {}}; }
  static BasicCheckOutcome blocked(std::string m, std::string_view code = {}) {
    return {Kind::Blocked, std::move(m), std::string(code)};
  }
  friend bool operator==(const BasicCheckOutcome&, const BasicCheckOutcome&) = default;
};

inline constexpr std::string_view kBasicOutsideWorkspace = "chemin hors workspace";
inline constexpr std::string_view kBasicConfirmationMessage =
    "suppression, renommage ou déplacement : confirmation requise";
// The apply call's objective.
inline constexpr std::string_view kBasicApplyObjective = "applique la proposition";

// The guardrail mode and objective a check reads, and the grant one change
// needing confirmation may take. Thread-safe; not copyable, so a grant is
// never duplicated.
class BasicGuardContext {
 public:
  BasicGuardContext(std::string mode, std::string objective);
  BasicGuardContext(const BasicGuardContext&) = delete;
  BasicGuardContext& operator=(const BasicGuardContext&) = delete;

  const std::string& mode() const { return mode_; }
  const std::string& objective() const { return objective_; }
  void grant_confirmation();
  // The grant, cleared in the same step.
  bool take_confirmation();

 private:
  std::string mode_;
  std::string objective_;
  mutable std::mutex grant_lock_;
  bool grant_ = false;
};

struct BasicTaskContext {
  std::string mode;
  std::string objective;
  friend bool operator==(const BasicTaskContext&, const BasicTaskContext&) = default;
};

// The context the tool loop sets when a task starts, kept by task id until
// the task clears it; an apply made for the task builds its own
// BasicGuardContext from it (without a grant).
void mvd_basic_set_task_context(std::string_view task_id, std::string_view mode, std::string_view objective);
std::optional<BasicTaskContext> mvd_basic_task_context(std::string_view task_id);
void mvd_basic_clear_task_context(std::string_view task_id);

// The joined path (workspace root + "/" + the cleaned relative path), or
// "chemin hors workspace" for every refusal: a rooted, drive-lettered,
// dotted, doubled or trailing-separator path, or one whose nearest existing
// ancestor resolves outside the workspace.
Result<std::string> mvd_basic_resolve_in_workspace(std::string_view workspace_root, std::string_view relative_path);

BasicCheckOutcome mvd_basic_check_change(std::string_view workspace_root, std::string_view objective,
                                         std::string_view operation, std::string_view path,
                                         std::string_view new_content);

// "BASIC" when the disk holds what the operation should have left, else
// "UNVERIFIED" (always for rename and move).
std::string mvd_basic_verify_written_file(std::string_view workspace_root, std::string_view operation,
                                          std::string_view relative_path, std::string_view proposed_content);

// The eight-line checklist that becomes the change set's guardrail note.
std::string mvd_basic_report_text(const std::vector<std::string>& paths, std::string_view verdict);

inline constexpr std::size_t kBasicRecentEvents = 12;
// Appends the trimmed line (blank lines are dropped), keeping the 12 latest.
void mvd_basic_log_line(std::string_view line);
std::vector<std::string> mvd_basic_recent_events();

}  // namespace mvd::components
