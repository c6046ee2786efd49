// mvd_agent_changes (src/agent/changes/): patches and change sets: patch
// candidates, read proofs, apply, its journal, review, undo and the standard
// guardrail. Calls mvd_agent_dependencies (a change set's dependency undo),
// mvd_agent_tasks and the libraries below them.
//
// Applying a change set: the retained file changes of a TaskChangeSet are
// written into the task's workspace as one unit. Before anything is written
// the set and its workspace are checked against the sandbox roots, every
// file is read and checked against the hash its change was built on, and
// the guardrail is asked about every change; the apply journal is then
// written, and only then the files, in the order of the set, through the
// workspace's folder handle. After the writes every file must hold what
// was written, else everything is rolled back; a rollback reports success
// only when every file holds its prior bytes again, and otherwise names
// the files left changed.
//
// The application runs in two halves: the checks and writes (in the
// caller's order, one application at a time per caller), then the grading,
// the history and the end of the journal, which may run elsewhere (the
// targeted test can take a minute).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/change_set.hpp"
#include "records/codec/codec.hpp"
#include "workspace/files/workspace_root.hpp"  // canonical_workspace_dir

namespace mvd {

struct ApplyOutcome {
  TaskChangeSet change_set;
  std::string guardrail_mode;  // basic, standard or off
  std::string guardrail_verdict;
  std::string guardrail_note;
  bool applied = true;
  bool mutated = true;

  static constexpr auto json_fields() {
    using O = ApplyOutcome;
    return codec::record<O>("ApplyOutcome", codec::field("change_set", &O::change_set),
                            codec::field("guardrail_mode", &O::guardrail_mode),
                            codec::field("guardrail_verdict", &O::guardrail_verdict),
                            codec::field("guardrail_note", &O::guardrail_note), codec::field("applied", &O::applied),
                            codec::field("mutated", &O::mutated));
  }
};

// What the guardrail of one application is: its mode and objective, and
// how a change that needs the user's confirmation takes it.
struct ApplyGuardrail {
  std::string mode;
  std::string objective;
  std::function<bool()> take_confirmation;  // empty: never confirmed
  // A line prepended to the note (e.g. that the profile was unreadable).
  std::string note_preface;
};

// One prepared operation.
struct PlannedWrite {
  std::string operation;
  std::string relative_path;  // the change's own
  std::string target;         // normalised relative path
  std::string_view new_text;  // the change's proposed content, held by the set being applied
  std::optional<std::string> destination;  // normalised, rename and move
  std::optional<std::string> prior;
  mode_t mode = 0;  // of the prior file
  std::uint64_t after_hash = 0;  // of what the target (or destination) holds once written
  std::string temp;
  std::string rollback_temp;
  std::vector<std::string> made_folders;  // by this write; a rollback removes them when empty
};

// What the first half leaves for the second.
// The planned writes view the contents of `updated`, whose file list is
// never resized.
struct WrittenApply {
  TaskChangeSet updated;
  std::filesystem::path workspace;
  std::vector<std::size_t> selected;  // indices of the applied files in updated.files
  std::vector<PlannedWrite> planned;
  std::string mode;
  std::string note_preface;
  std::filesystem::path journal;
};

// Checks, plans, asks the guardrail and writes.
Result<WrittenApply> apply_change_set_writes(const TaskChangeSet& set, std::span<const std::string> roots,
                                             const ApplyGuardrail& guardrail);
// Grades, keeps the exact prior bytes, saves the history, ends the journal.
ApplyOutcome finish_applied_set(WrittenApply written);

Result<ApplyOutcome> apply_change_set(const TaskChangeSet& set, std::span<const std::string> roots,
                                      const ApplyGuardrail& guardrail);

// The undo conflict table's test: whether the file still holds what the
// application left ("delete": gone; "rename"/"move": the destination holds
// `after_hash` and the source is gone; otherwise the path holds
// `after_hash`). The error is "FILE_CHANGED_SINCE_AGENT_EDIT " and the path.
Result<void> check_holds_applied_result(std::string_view workspace, std::string_view operation,
                                        std::string_view relative_path, std::string_view destination,
                                        std::optional<std::uint64_t> after_hash);

inline constexpr std::string_view kChangedSinceAgentEdit = "FILE_CHANGED_SINCE_AGENT_EDIT ";

// A seam for the tests: called with the workspace once an application's
// writes are on disk and before they are checked, where another program
// could still change a file. Empty (the default) calls nothing.
void set_apply_written_hook(std::function<void(const std::filesystem::path&)> hook);
// Likewise, once the history holds the applied set and before its journal
// goes.
void set_apply_history_saved_hook(std::function<void(const std::filesystem::path&)> hook);

}  // namespace mvd
