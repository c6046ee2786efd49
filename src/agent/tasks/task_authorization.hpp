// Task authorization and the automatic application of changes. The page
// grants a task the right to have its changes applied without review
// (authorize_task); the registry keeps the grant in memory, keyed by task id
// (a new grant replaces the old). The tool loop asks autonomy_allows_auto_apply
// whether candidates may be applied without review, and auto_apply_candidate
// decides each candidate up to the point where it is ready to apply: the
// change set is built and applied by the change-set work, which reports the
// applied or failed outcome itself.
//
// Workspaces are compared as canonical paths, whole: a folder inside an
// authorized or sandbox folder is not that folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct TaskAuthorization {
  std::string request_id;
  std::string task_id;
  std::string workspace;  // canonical
  bool structural = false;

  static constexpr auto json_fields() {
    return codec::record<TaskAuthorization>(
        "TaskAuthorization", codec::field("request_id", &TaskAuthorization::request_id),
        codec::field("task_id", &TaskAuthorization::task_id),
        codec::field("workspace", &TaskAuthorization::workspace),
        codec::field("structural", &TaskAuthorization::structural));
  }
  friend bool operator==(const TaskAuthorization&, const TaskAuthorization&) = default;
};

inline constexpr std::string_view kDefaultAutonomy = "always_ask";
inline constexpr std::string_view kOutsideSandboxText = "workspace is outside the authorized sandbox";

// The body of the command: the three texts trimmed, the workspace resolved
// and checked against the sandbox roots; a structural grant carries over to
// a new grant for the same folder.
Result<TaskAuthorization> authorize_task(std::string_view request_id, std::string_view task_id,
                                         std::string_view workspace, bool structural);

// Lookups; the task id is taken as given.
std::optional<TaskAuthorization> task_authorization_for(std::string_view task_id);
bool task_authorized_for_workspace(std::string_view task_id, const std::filesystem::path& canonical_workspace);
bool structural_authorization_for(std::string_view task_id, std::string_view workspace);
// Forgets every grant, as in a fresh process (tests sharing one process).
void clear_task_authorizations_for_tests();

// Whether one of the roots, made canonical, is the workspace itself. Roots
// that cannot be resolved are skipped.
bool workspace_in_sandbox(const std::filesystem::path& canonical_workspace, std::span<const std::string> roots);

// Never an error: any failed step means no.
bool autonomy_allows_auto_apply(std::string_view autonomy, std::string_view task_id, std::string_view workspace,
                                bool enabled);

// What auto_apply_candidate reads of a patch candidate.
struct CandidateFileRef {
  std::string_view relative_path;
  std::string_view operation;
  std::string_view destination;
  std::string_view proposed_content;
};
struct CandidateView {
  std::string_view request_id;
  std::string_view task_id;
  std::string_view workspace;
  std::span<const CandidateFileRef> files;  // empty: no file list
};

// Operation classes (trimmed, ASCII letters folded).
bool is_automatic_operation(std::string_view operation);   // create, modify
bool is_structural_operation(std::string_view operation);  // move, delete, rename

// Kept by the tool loop for one task run.
struct AutoApplyCounters {
  std::uint32_t fix_cycles = 0;
  std::uint32_t files_applied = 0;
  std::uint32_t auto_turns = 0;
};

// The FNV-1a hash of each file's path, destination and content, each
// followed by a line feed, streamed in file order.
std::uint64_t candidate_fingerprint_text(std::span<const CandidateFileRef> files);

struct AutoApplyOutcome {
  enum class Kind { Refused, StructuralAuthorizationRequired, ReadyToApply };
  Kind kind = Kind::Refused;
  // Refused: "candidate is empty", "operation is not automatic", "limit",
  // "no-progress" or "sandbox".
  std::string reason;
  // ReadyToApply: the fingerprint to keep once applied, and the roots to
  // apply within (the workspace argument alone when none are configured).
  std::uint64_t fingerprint = 0;
  std::vector<std::string> roots;
};

// Decides a candidate in the order of the rules; writes nothing. A candidate
// made for another task or another workspace than the ones given is refused
// as "sandbox" before anything else is looked at.
AutoApplyOutcome auto_apply_candidate(std::string_view workspace, std::string_view task_id,
                                      const CandidateView& candidate, const AutoApplyCounters& counters,
                                      std::optional<std::uint64_t> previous_fingerprint);

// Whether an apply error is one of the sandbox refusals (its text mentions
// "sandbox", "not a directory" or "outside"), which count as refused "sandbox".
bool is_sandbox_apply_error(std::string_view error);

}  // namespace mvd
