// The task history: the applied change sets of one agent request, one
// indented JSON file per request id in the task-history folder (beside the
// dependency journals), written through the atomic writer. Saving never
// reports to its caller: a save that cannot be done is skipped with one line
// on the error stream, and a history file that exists but does not read is
// never replaced. After each save the folder keeps at most 48 histories,
// protected ones (an applied cycle with a retained file) never deleted;
// journals and other files are never touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/change_set.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct PersistedTaskHistory {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string task_id;
  std::string workspace;
  std::vector<TaskChangeSet> cycles;  // ascending by cycle
  std::uint64_t updated_at_ms = 0;

  friend bool operator==(const PersistedTaskHistory&, const PersistedTaskHistory&) = default;

  static constexpr auto json_fields() {
    using H = PersistedTaskHistory;
    return codec::record<H>("PersistedTaskHistory", codec::field("schema_version", &H::schema_version),
                            codec::field("request_id", &H::request_id), codec::field("task_id", &H::task_id),
                            codec::field("workspace", &H::workspace), codec::field("cycles", &H::cycles),
                            codec::field("updated_at_ms", &H::updated_at_ms));
  }
};

inline constexpr std::string_view kMalformedHistoryText = "malformed task history record";
inline constexpr std::size_t kTaskHistoryKeep = 48;

// MVD_TASK_HISTORY_DIR when usable, else the data folder's "task-history".
std::optional<std::filesystem::path> task_history_dir();
// task_file_stem of the id, "task" when that is empty.
std::string task_history_file_stem(std::string_view id);
std::filesystem::path task_history_file(const std::filesystem::path& folder, std::string_view request_id);
// "dependency-" + stem + ".json" in the folder; touches nothing.
std::filesystem::path dependency_journal_path(const std::filesystem::path& folder, std::string_view id);

// The system's text when the file cannot be read; "malformed task history
// record" when it does not parse, has another schema_version or a blank
// request_id.
Result<PersistedTaskHistory> load_task_history(const std::filesystem::path& file);

// Stores an applied set with a request id as its cycle of the request's
// history (replacing the cycle of the same number), then prunes the folder.
void save_task_history_cycle(const TaskChangeSet& set);
void save_task_history_cycle(const TaskChangeSet& set, std::uint64_t now_ms);

// Deletes the oldest unprotected histories beyond the 48 kept.
void prune_task_history(const std::filesystem::path& folder);

// The entries of the folder whose extension is exactly "json", in listing
// order; nothing when it cannot be listed.
std::vector<std::filesystem::path> history_json_entries(const std::filesystem::path& folder);

// Every history of the folder that loads, oldest update first.
std::vector<PersistedTaskHistory> task_history_list();

bool task_history_protected(const PersistedTaskHistory& history);

}  // namespace mvd
