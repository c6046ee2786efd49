// Manual backups: copies of the eight store files in a folder of their own,
// each copy's digest and size in the folder's manifest, and a restore that
// saves the current state first and lands whole or not at all (a journal in
// the backups folder lets the next start undo a restore cut short). Stores
// are written and removed only through their real place: a link where a
// store should be, or on the way to it, refuses the restore and its undo.
// The copies of the state before are read only from the folder the restore
// made, opened once; a link at its name refuses the undo at the next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/backup_record.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

namespace ipc {
class CommandRegistry;
}

namespace json {
class Value;
}

// The answer of the list: the last successful backup (when still valid) and
// the valid backups, newest first.
struct BackupList {
  std::optional<BackupRecord> last;
  std::vector<BackupRecord> items;

  static constexpr auto json_fields() {
    return codec::record<BackupList>("BackupList", codec::field("last", &BackupList::last),
                                     codec::field("items", &BackupList::items));
  }
};

// What lives above this library and the backups still need: where the
// runtime host reads local-runtime.json, and the program guard for a
// restored copy of it (the backup's bytes with the current `executable` and
// `developer_override`, or nothing when they already agree or the copy does
// not read as the runtime's record). src/product installs them at start-up.
// The third keeps a restore and a preset or role change apart: the hold on
// the writes of the files such a change snapshots, for the restore's whole
// run, or a failure while a change runs (the restore is then refused).
struct BackupNeighbours {
  std::function<std::optional<std::filesystem::path>()> local_runtime_config_path;
  std::function<std::optional<std::string>(std::string_view backup, const std::optional<std::string>& current)>
      keep_current_program;
  std::function<Result<std::shared_ptr<void>>()> hold_config_writes;
};
void install_backup_neighbours(BackupNeighbours neighbours);

// Test seams: the clock (Unix milliseconds) and the writer of restored and
// rolled-back store files. Empty functions give the real ones.
struct BackupSeams {
  std::function<std::uint64_t()> clock;
  std::function<Result<void>(const std::filesystem::path&, std::string_view)> write_store;
};
void set_backup_seams_for_tests(BackupSeams seams);

inline constexpr std::string_view kBackupsFolderName = "Sauvegardes manuelles";
inline constexpr std::string_view kLastSuccessFile = "dernier-succes.json";
inline constexpr std::string_view kRestoreJournalFile = "restauration-en-cours.json";

// The eight store file names in table order.
const std::vector<std::string_view>& backup_store_names();

Result<std::filesystem::path> manual_backups_folder();
// The current file of a store: present only when it is a regular file.
std::optional<std::filesystem::path> backup_store_path(std::string_view name);
Result<void> check_backup_id(std::string_view id);
std::optional<BackupRecord> read_backup_manifest(const std::filesystem::path& folder);
Result<void> verify_backup(const std::filesystem::path& folder, const BackupRecord& record);
// Every text at any depth ending in ".gguf" (ASCII case ignored), as
// written, sorted byte-wise, repeats dropped.
std::vector<std::string> collect_gguf_paths(const json::Value& value);
Result<void> write_backup_record(const std::filesystem::path& file, const BackupRecord& record);

Result<BackupRecord> manual_backup_create();
Result<BackupList> manual_backup_list();
Result<BackupRecord> manual_backup_preview(std::string_view id);
Result<std::string> manual_backup_restore(std::string_view id);

// Puts back the state a restore cut short by the death of the process had
// replaced, when the restore journal is left over, and says so in a start
// notice naming the files. A journal that is not a regular file of the
// user's own that no one else may write, or a backups folder reached
// through a link, is left alone and said.
void recover_interrupted_backup_restore();

// What the start removes from the backups folder, each by the path the user
// knows: the temporaries of cut copies (in the folder and in each backup and
// safety folder), all but the newest `keep` safety folders of restores
// ("avant-restauration-<id>-<time>", none while a restore journal is left
// over), and the backups cut before their manifest ("<id>" without
// "manifest.json"). A folder is the program's only by its name (ids are
// 13-digit millisecond times within the program's years) and when it holds
// nothing but the files a backup writes and their temporaries; a
// manifest-less backup folder holding anything else is kept and listed in
// `kept_partial_backups`. Nothing is removed through a link.
struct BackupLeftovers {
  std::vector<std::filesystem::path> temps, safety_folders, partial_backups, kept_partial_backups;
};
BackupLeftovers remove_backup_leftovers(std::size_t keep);

void bind_backup_commands(ipc::CommandRegistry& registry);

}  // namespace mvd
