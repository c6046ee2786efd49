// Task checkpoints: where a native agent task stopped before finishing, one
// indented JSON file per task id in the checkpoint folder, written through
// the atomic writer (no backup) by the tool loop's end step and deleted when
// the task later finishes. Resuming checks that every file the task wrote
// still holds the bytes it left; the listing offers the checkpoints that
// still wait. Nothing here writes, restores or deletes a workspace file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/applied_file.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct TaskCheckpoint {
  std::string request_id;
  std::string task_id;
  std::string workspace;
  std::string objective;
  std::string model;
  std::string provider;
  std::string stopped;
  std::vector<std::string> completed_tools;
  std::vector<AppliedFile> applied_files;
  std::vector<std::string> validations;
  std::string status;  // interrupted, resumable, conflict

  friend bool operator==(const TaskCheckpoint&, const TaskCheckpoint&) = default;

  static constexpr auto json_fields() {
    using C = TaskCheckpoint;
    return codec::record<C>(
        "TaskCheckpoint", codec::field("request_id", &C::request_id), codec::field("task_id", &C::task_id),
        codec::field("workspace", &C::workspace), codec::field("objective", &C::objective),
        codec::field("model", &C::model), codec::field("provider", &C::provider), codec::field("stopped", &C::stopped),
        codec::field("completed_tools", &C::completed_tools), codec::field("applied_files", &C::applied_files),
        codec::field("validations", &C::validations), codec::field("status", &C::status));
  }
};

inline constexpr std::string_view kResumeConflictText =
    "Les fichiers ne correspondent plus au checkpoint. Reprise bloquée, rien n'a été réécrit.";
inline constexpr std::string_view kCheckpointMissingText = "checkpoint missing";

// The file-name stem of a task or request id (file_safe_task_id).
std::string task_file_stem(std::string_view id);

// MVD_CHECKPOINT_DIR when usable, else the data folder's "checkpoints".
std::optional<std::filesystem::path> task_checkpoint_dir();
// Nothing when the stem is empty or there is no folder.
std::optional<std::filesystem::path> task_checkpoint_path(std::string_view task_id);

// "checkpoint missing" when there is no path or the file cannot be read as
// UTF-8 text; the JSON reader's text when it is not a valid checkpoint.
Result<TaskCheckpoint> read_task_checkpoint_file(const std::filesystem::path& file);
Result<TaskCheckpoint> read_task_checkpoint(std::string_view task_id);

// Writes the indented record; success without writing when there is no path.
Result<void> save_task_checkpoint(const TaskCheckpoint& checkpoint);
// Removes the task's checkpoint; every failure is ignored.
void delete_task_checkpoint(std::string_view task_id);

// One record per path (compared byte for byte), at its first place, with
// the values of its last appearance.
std::vector<AppliedFile> dedupe_applied_files(const std::vector<AppliedFile>& files);

// The task id of the first "MVD-REPRISE: <task id>" line of the user input
// (white space trimmed), or empty when there is none.
std::string resumed_task_id(std::string_view user_input);

// True when the first "MVD-REPRISE: <task id>" line of the user input names
// a checkpoint stopped by "generation_timeout" that recorded `action`.
bool resume_marker_covers_tool(std::string_view user_input, std::string_view action);

// The checkpoint in one entry of the folder when its status still waits for
// a resume ("interrupted", "resumable", "conflict").
std::optional<TaskCheckpoint> listed_checkpoint_from_entry(const std::filesystem::path& entry);
// Every such checkpoint of the folder, in listing order; nothing on failure.
std::vector<TaskCheckpoint> interrupted_checkpoints(const std::filesystem::path& folder);

// Commands.
std::vector<TaskCheckpoint> interrupted_agent_tasks();
Result<TaskCheckpoint> resume_agent_task(std::string_view task_id);

// The content hash of the regular file at `path`, read in 1 MiB pieces
// through a non-blocking descriptor; nothing when it is not a readable
// regular file (a FIFO, a folder, a device, nothing).
std::optional<std::uint64_t> hash_regular_file(const std::filesystem::path& path);

}  // namespace mvd
