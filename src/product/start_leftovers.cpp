/*
 * Tidies up at start in two separate steps. One looks at the key that seals the journals and
 * either leaves it, because a journal still waits, or sets it aside and makes another. The other
 * lists the program's own folders, removes stale temporaries from them, prunes backups, placement
 * copies and staged images, and tells the user what went. Both return nothing and speak through
 * start notices, so a refusal to replace the key reaches the user as text and not the caller.
 */
#include "product/start_leftovers.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/changes/apply_journal.hpp"
#include "agent/front/image_staging.hpp"
#include "agent/tasks/task_checkpoints.hpp"
#include "agent/tasks/task_history.hpp"
#include "app/data_dir.hpp"
#include "app/journal_seal.hpp"
#include "app/json_store.hpp"
#include "app/manual_backups.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "app/start_notices.hpp"
#include "models/catalog/catalog_store.hpp"
#include "models/storage/storage_apply.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/atomic_file.hpp"
#include "records/json/parse.hpp"
#include "remote/ssh/ssh_profiles.hpp"
#include "hardware/placement_store.hpp"
#include "platform/atomic_leftovers.hpp"
#include "platform/known_folders.hpp"
#include "runtime/runtime_selection.hpp"
#include "stores/conversation_store.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Adds the phrase for one kind of item. The count picks the message: with the key
// "start.leftovers.temps", 1 asks for "start.leftovers.temps.one" and 3 for
// "start.leftovers.temps.many". A count of zero adds nothing, so an empty list later means that
// nothing was removed.
void add_part(std::vector<std::string>& parts, std::size_t count, std::string_view key) {
  if (count == 0) return;
  const std::string n = std::to_string(count);
  parts.push_back(i18n_translate(std::string(key) + (count == 1 ? ".one" : ".many"), {{"count", n}}));
}

}  // namespace

void repair_journal_key() {
  const SealKeyState state = journal_seal_key_state();
  // A missing key is not damage and a good one needs no repair; the other states go on.
  if (state == SealKeyState::Missing || state == SealKeyState::Good) return;
  const std::string key = journal_seal_key_path()->string();
  // The sealed journals still there once the start acted on those it could.
  std::vector<std::string> waiting;
  // The entries are read through the opened folder, but each name is put back under the configured
  // path, which is what the notice shows.
  if (const auto folder = apply_journal_dir())
    if (auto opened = open_state_folder(*folder, false))
      for (const fs::path& at : history_json_entries(opened->at())) waiting.push_back((*folder / at.filename()).string());
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as a
  // waiting journal.
  if (const auto move = models::storage_move_journal_path(); move && fs::exists(fs::symlink_status(*move, ec)))
    waiting.push_back(move->string());
  // Returns before anything is moved, so the waiting journals and their key stay together.
  if (!waiting.empty()) {
    report_start_notice(i18n_translate("journal_key.kept", {{"path", key},
                                                            {"state", seal_key_state_text(state)},
                                                            {"journals", notice_list(waiting)}}) +
                        " " + i18n_translate("journal_key.kept_check"));
    return;
  }
  auto aside = set_seal_key_aside();
  // A new key is tried only once the old one is out of its place. If setting it aside failed, that
  // error is carried over, so the one branch below reports either failure.
  auto made = aside ? JournalSeal::open(true) : Result<JournalSeal>(aside.error());
  if (!made) {
    report_start_notice(with_technical_details(
        i18n_translate("journal_key.refused", {{"path", key}, {"state", seal_key_state_text(state)}}), made.message()));
    return;
  }
  report_start_notice(i18n_translate("journal_key.set_aside",
                                     {{"path", key}, {"state", seal_key_state_text(state)}, {"aside", aside->string()}}));
}

namespace {

// Adds a folder once, though several sources may name it. The paths are made absolute and normal
// first, so "/d/x/../y" and "/d/y" count as the same folder. This works on the text alone: links
// are not resolved.
void add_folder(std::vector<fs::path>& folders, const std::optional<fs::path>& folder) {
  if (!folder || folder->empty()) return;
  const fs::path f = fs::absolute(*folder).lexically_normal();
  if (std::find(folders.begin(), folders.end(), f) == folders.end()) folders.push_back(f);
}

// The folders the program writes its own files into by atomic replace, and
// nothing below them: the data folder and its own folders, the folders an
// override chose for a state file, the folder beside LOCALAPPDATA and the
// model stores' roots. A project or a user's folder under the data folder is
// never one of them.
std::vector<fs::path> own_folders() {
  std::vector<fs::path> folders;
  const auto data = app_data_dir();
  add_folder(folders, data);
  // In an installation folder the items lie in folders of their kind.
  for (std::string_view item : {"agent-presets.json", "runtime-startup.log", "conversations.json"})
    if (auto path = app_data_path(item)) add_folder(folders, path->parent_path());
  // Items without a path come back empty and add_folder drops them, so no check is needed at these
  // calls.
  for (std::string_view item : {"apply-prior", "profiles", "components"}) add_folder(folders, app_data_path(item));
  add_folder(folders, apply_journal_dir());
  add_folder(folders, task_history_dir());
  add_folder(folders, task_checkpoint_dir());
  add_folder(folders, catalog_dir());
  // These files can each lie in a folder of their own, so it is the parent of the actual path that
  // is listed.
  for (const auto& file : {conversations_path(), placement_file_path(), runtime_selection_path()})
    if (file) add_folder(folders, file->parent_path());
  if (auto home = platform::local_app_data_dir()) {
    add_folder(folders, *home / "Mirvalde");
    add_folder(folders, *home / "Mirvalde" / "components");
  }
  for (const auto& root : models::model_store_roots()) add_folder(folders, root);
  add_folder(folders, models::vision_store_root());
  return folders;
}

void add_names(std::vector<std::string>& names, const std::vector<fs::path>& paths) {
  for (const auto& p : paths) names.push_back(p.string());
}

}  // namespace

void remove_start_leftovers() {
  std::vector<fs::path> temps;
  // A folder in the data folder only as a real folder of it, reached through
  // no link; any other as named.
  for (const auto& folder : own_folders())
    if (auto opened = open_state_folder(folder, false))
      for (auto& p : platform::remove_atomic_temps_in(*opened)) temps.push_back(std::move(p));
  // The key's and the backups' temporaries join the same list, so the notice counts them as one
  // kind.
  for (auto& p : remove_seal_key_leftovers()) temps.push_back(std::move(p));
  BackupLeftovers backups = remove_backup_leftovers(kKeptRestoreSafetyFolders);
  for (auto& p : backups.temps) temps.push_back(std::move(p));
  const std::vector<fs::path> copies = prune_placement_copies(kKeptPlacementCopies);
  const std::vector<fs::path> images = remove_stale_staged_images();
  // Partial backups left in place have a notice of their own. It is sent ahead of the early return
  // below, so it appears even when nothing was removed.
  if (!backups.kept_partial_backups.empty()) {
    std::vector<std::string> kept;
    add_names(kept, backups.kept_partial_backups);
    report_start_notice(i18n_translate("start.backups_kept", {{"names", notice_list(kept)}}));
  }

  std::vector<std::string> parts;
  add_part(parts, temps.size(), "start.leftovers.temps");
  add_part(parts, backups.partial_backups.size(), "start.leftovers.partial");
  add_part(parts, backups.safety_folders.size(), "start.leftovers.safety");
  add_part(parts, copies.size(), "start.leftovers.copies");
  add_part(parts, images.size(), "start.leftovers.images");
  if (parts.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Three parts read "A, B et C" and two read "A et B": only the last one is joined by the word.
    if (i > 0) list += i + 1 == parts.size() ? " et " : ", ";
    list += parts[i];
  }
  std::vector<std::string> names;
  // Same order as the parts above, so the names follow the phrases that count them.
  for (const auto& removed : {temps, backups.partial_backups, backups.safety_folders, copies, images})
    add_names(names, removed);
  constexpr std::size_t kNamed = 12;
  // The smaller of the two counts keeps the end of the range inside names when there are fewer
  // than 12.
  std::string named = notice_list(std::vector<std::string>(names.begin(), names.begin() + std::min(names.size(), kNamed)));
  // With 15 names, 12 are listed and the count given is 3.
  if (names.size() > kNamed)
    named = i18n_translate("start.leftovers.more", {{"names", named}, {"count", std::to_string(names.size() - kNamed)}});
  report_start_notice(i18n_translate("start.leftovers", {{"list", list}}) + " " +
                      i18n_translate("start.leftovers.named", {{"names", named}}));
}

}  // namespace mvd
