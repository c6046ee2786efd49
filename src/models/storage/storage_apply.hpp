// Giving a storage category a new folder: for the future only, or after its
// existing files have been moved there: each file copied and flushed beside
// its target, then, once every copy is complete, the copies renamed into
// place, the index entries moved, the model paths of the state files that
// name them rewritten (the capability cache, the runtime selection, the
// projector bindings, the presets and the placement file: all of them or
// none), the configuration written and only then the sources removed. A cancel or a failure before that point removes the
// copies and leaves every file, entry and the configuration as they were.
// A journal in the data folder lets the next start finish or undo a move
// that the end of the process cut short. A file the move did not make is
// never removed: a destination name already taken refuses the move.
// A store root or a destination named through a link is resolved first:
// the checks, the copies, the index, the journal and the configuration all
// name the real folder (the configuration keeps the real path, so that the
// store's guard, which refuses a root that is a link, accepts it, and a
// link pointed elsewhere later cannot move the store).
//
// The command is split in two: storage_apply_begin runs the guards and the
// preparation on the command thread and either answers at once or hands
// back a StorageMove, whose run() does the file work and the configuration
// write on a thread of its own. Only one apply runs at a time; the
// StorageMove holds that claim until it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/storage/storage_config.hpp"
#include "models/storage/storage_status.hpp"
#include "platform/result.hpp"

namespace mvd::json {
class Value;
}

namespace mvd::models {

// The codes the page knows. A refusal whose cause is known follows its code
// with ": " and the cause in French ("busy: Un serveur de modèle …"), the
// system's text under "Détails techniques : " where there is one.
inline constexpr std::string_view kApplyStorage = "storage";
inline constexpr std::string_view kApplyBusy = "busy";
inline constexpr std::string_view kApplySpace = "space";
inline constexpr std::string_view kApplyFailed = "failed";
inline constexpr std::uint64_t kMoveMargin = 67'108'864;

// A move cut short by the end of the process, found by its journal in the
// data folder. Only a journal read as a regular file of the user's that no
// one else may write, and sealed by this data folder, is acted on, and only
// over the folders the storage configuration gives its category: finished
// when the configuration names the new folder, undone when it still names
// the old one. Only the move's own copies are removed, and a source only
// where its copy stands, both unchanged since the copy was whole (by what
// the journal recorded of them: no file is read again). The state files'
// model paths follow, and the temporaries a kill left in the two folders
// go. Any other journal is kept and said. The start notices say which.
void recover_interrupted_storage_move();
// Where that journal lies; none without a data folder.
std::optional<std::filesystem::path> storage_move_journal_path();

// The folder whose files a "move" of `category` takes.
std::filesystem::path category_current_root(const StorageConfig& config, std::string_view category);
// The first folder holding a regular "runtime-manifest.json".
std::optional<std::filesystem::path> first_runtime_folder(const std::vector<std::filesystem::path>& dirs);
// The files a "move" of `category` takes from its current root, resolved
// first (a root named through a link is read at its real place): for models
// and projectors the indexed files that lie, through no link, inside the
// root; for the runtime every non-folder below it (none under "resources").
std::vector<std::filesystem::path> category_files_to_move(const StorageConfig& config, std::string_view category);
std::uint64_t total_file_bytes(const std::vector<std::filesystem::path>& files);
// Every non-folder below `from` copied to the same place below `to` (links as
// links, permission bits kept), existing files replaced.
Result<void> copy_dir_tree(const std::filesystem::path& from, const std::filesystem::path& to);
// The manifest parses and its `executable` names a regular file in `dir`.
bool managed_runtime_complete(const std::filesystem::path& dir);
// Every string that names `from` as a path becomes `to`; values under a
// member `runtime_id` stay. True when anything changed.
bool replace_path_strings(json::Value& document, std::string_view from, std::string_view to);
// The entries whose relative_path is `relative` leave `models`; the last of
// them, when any.
std::optional<json::Value> take_index_entries(std::vector<json::Value>& models, std::string_view relative);
void drop_index_entries(std::vector<json::Value>& models, std::string_view relative);
std::string index_entries_to_json(const std::vector<json::Value>& models);

class StorageMove {
 public:
  struct Plan;
  explicit StorageMove(std::unique_ptr<Plan> plan);
  ~StorageMove();
  StorageMove(StorageMove&&) noexcept;
  StorageMove& operator=(StorageMove&&) noexcept;
  // The move (when asked), the runtime put in place, the configuration
  // written; the answer of the command.
  Result<StorageStatus> run();
  // Ends a move that will not run: the status shows "failed".
  void abandon();

 private:
  std::unique_ptr<Plan> plan_;
};

// The guards in order; an answer when the command ends here.
std::variant<Result<StorageStatus>, StorageMove> storage_apply_begin(std::string_view category, std::string_view path,
                                                                     std::string_view mode);
// Both halves on the calling thread.
Result<StorageStatus> storage_apply(std::string_view category, std::string_view path, std::string_view mode);
// Tests that cancel a move on a loaded machine: each 64 KiB a move copies
// is followed by this pause (none by default).
void set_store_move_pause_for_tests(std::chrono::milliseconds pause);
// Tests of a move cut at one step: the process ends at once (as killed) on
// reaching "placed" (copies renamed into place), "indexed" (entries moved)
// or "configured" (configuration written, sources not yet removed).
void set_store_move_exit_for_tests(std::string step);

}  // namespace mvd::models
