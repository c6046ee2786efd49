#include "profiles/config_snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "app/start_notices.hpp"
#include "hardware/placement_store.hpp"
#include "models/storage/migration_state.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "records/base64.hpp"
#include "runtime/config_change_gate.hpp"

namespace mvd {
namespace {

constexpr StateFileKind kChangeJournalKind{"le journal qui permet d’annuler le changement de configuration",
                                           "Le journal du changement de configuration"};

std::mutex g_writer_mutex;
SnapshotWriter g_writer;

std::string system_text(int err) { return std::generic_category().message(err); }

// The whole file; none when it does not exist; errno's text otherwise, or
// "not a regular file" for anything else at the path, which is never
// waited on (a pipe there does not block the open).
Result<std::optional<std::string>> read_whole(const std::filesystem::path& path) {
  platform::FileHandle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(system_text(errno));
  }
  auto read = platform::read_regular_handle(std::move(fd));
  if (!read) return fail(read.message());
  return std::optional<std::string>(std::move(read->bytes));
}

Result<void> write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  SnapshotWriter writer;
  {
    std::lock_guard lock(g_writer_mutex);
    writer = g_writer;
  }
  return writer ? writer(path, bytes) : json_write_atomic(path, bytes);
}

struct JournalEntry {
  std::string path;
  std::optional<std::string> bytes;  // base64; null: the file was absent
  static constexpr auto json_fields() {
    using R = JournalEntry;
    return codec::record<R>("JournalEntry", codec::field("path", &R::path), codec::field("bytes", &R::bytes));
  }
};

struct ChangeJournal {
  std::vector<JournalEntry> entries;
  static constexpr auto json_fields() {
    return codec::record<ChangeJournal>("ChangeJournal", codec::field("entries", &ChangeJournal::entries));
  }
};

Result<ConfigSnapshot> change_journal_from_text(std::string_view text) {
  auto journal = codec::from_text<ChangeJournal>(text);
  if (!journal) return fail(journal.error().message);
  ConfigSnapshot snapshot;
  for (auto& e : journal->entries) {
    if (e.path.empty()) return fail("entrée sans chemin");
    FileSnapshot entry{std::move(e.path), std::nullopt};
    if (e.bytes) {
      auto bytes = bytes_from_base64(*e.bytes);
      if (!bytes) return fail("contenu illisible pour " + entry.path);
      entry.bytes = std::move(*bytes);
    }
    snapshot.push_back(std::move(entry));
  }
  return snapshot;
}

}  // namespace

Result<ConfigSnapshot> snapshot_files(const std::vector<std::filesystem::path>& paths) {
  ConfigSnapshot snapshot;
  for (const auto& path : paths) {
    for (unsigned generation = 0; generation <= kJsonBackupGenerations; ++generation) {
      const std::filesystem::path file = generation == 0 ? path : json_backup_path(path, generation);
      auto read = read_whole(file);
      if (!read) return fail("Sauvegarde impossible pour " + file.string() + " : " + read.error().message);
      snapshot.push_back({file.string(), std::move(*read)});
    }
  }
  return snapshot;
}

Result<void> restore_file_snapshot(const FileSnapshot& entry) {
  if (!entry.bytes) {
    if (::unlink(entry.path.c_str()) != 0 && errno != ENOENT) return fail(entry.path + " : " + system_text(errno));
    return {};
  }
  auto written = write_bytes(entry.path, *entry.bytes);
  if (!written) return fail(entry.path + " : " + written.error().message);
  return {};
}

std::string join_restore_failures(const std::vector<std::string>& failures) {
  std::string out;
  for (const auto& f : failures) {
    if (!out.empty()) out += " ; ";
    out += f;
  }
  return out;
}

Result<void> restore_snapshot(const ConfigSnapshot& snapshot) {
  std::vector<std::string> failures;
  for (const auto& entry : snapshot) {
    auto restored = restore_file_snapshot(entry);
    if (!restored) failures.push_back(restored.error().message);
  }
  if (failures.empty()) return {};
  return fail(join_restore_failures(failures));
}

void set_snapshot_writer(SnapshotWriter writer) {
  std::lock_guard lock(g_writer_mutex);
  g_writer = std::move(writer);
}

std::optional<std::filesystem::path> preset_change_journal_path() { return app_data_path(kPresetChangeJournalName); }

Result<void> write_change_journal(const std::filesystem::path& file, const ConfigSnapshot& snapshot) {
  ChangeJournal journal;
  for (const auto& e : snapshot) {
    journal.entries.push_back({e.path, e.bytes ? std::optional<std::string>(bytes_to_base64(*e.bytes)) : std::nullopt});
  }
  // Written into the real folder of the data folder, never through a link
  // (whose refusal says so itself).
  const platform::OwnFolder folder = TRY(open_state_folder(file.parent_path(), true));
  if (auto written = json_write_atomic(folder.at() / file.filename(), codec::to_compact(journal)); !written)
    return save_failure(written.error(), kChangeJournalKind, file);
  return {};
}

Result<ConfigSnapshot> read_change_journal(const std::filesystem::path& file) {
  const platform::FolderEntry entry = TRY(open_state_entry(file));
  auto read = platform::read_own_file(entry);
  if (!read) return fail(read.message());
  return change_journal_from_text(read->bytes);
}

void remove_change_journal(const std::filesystem::path& file) {
  // Removed from its real folder, never through a link; the removal is
  // flushed before anyone is told of the outcome: a journal back after a
  // crash would undo a change already reported done.
  auto entry = open_state_entry(file);
  if (!entry || !entry->exists()) return;
  if (::unlinkat(entry->folder.get(), entry->name.c_str(), 0) != 0) return;
  (void)platform::flush_folder(std::filesystem::path("/proc/self/fd") / std::to_string(entry->folder.get()));
}

std::vector<std::filesystem::path> preset_change_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& path : {app_data_path("agent-presets.json"), placement_file_path(),
                           override_path(env::runtime_selection_file)}) {
    if (!path) continue;
    for (unsigned generation = 0; generation <= kJsonBackupGenerations; ++generation)
      files.push_back(generation == 0 ? *path : json_backup_path(*path, generation));
  }
  return files;
}

void recover_interrupted_preset_change() {
  const auto file = preset_change_journal_path();
  if (!file) return;
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(*file, ec))) return;
  // Kept whenever it is not acted on: it may be the only record of what a
  // cut change replaced. Only a regular file of the user's own that no one
  // else may write, in the real folder of the data folder, is read, and
  // never waited on.
  auto entry = open_state_entry(*file);
  if (!entry) return report_journal_left("start.journal.preset", *file, entry.message() == platform::kLinkOnTheWay
                                                                           ? platform::kLinkAtEntry
                                                                           : std::string_view(entry.message()));
  auto read = platform::read_own_file(*entry);
  if (!read) return report_journal_left("start.journal.preset", *file, read.message());
  auto snapshot = change_journal_from_text(read->bytes);
  if (!snapshot) {
    std::fprintf(stderr, "changement de préréglage interrompu : journal illisible (%s), laissé en place\n",
                 snapshot.error().message.c_str());
    report_start_notice(i18n_translate("start.preset_journal_unreadable", {{"path", file->string()}}));
    return;
  }
  // Only the preset change's own files, each named exactly as the change
  // names it, are put back, each reached without following a link; a
  // journal naming any other file, or a link at one of them, is left in
  // place and nothing is written.
  const auto allowed = preset_change_files();
  std::vector<std::optional<platform::FolderEntry>> entries;
  std::vector<std::string> early_failures;
  for (const auto& entry : *snapshot) {
    const std::filesystem::path path(entry.path);
    if (std::none_of(allowed.begin(), allowed.end(), [&](const auto& a) { return a == path; })) {
      report_start_notice(i18n_translate("start.preset_journal_kept", {{"path", file->string()}}));
      return;
    }
    auto opened = open_state_entry(path);
    if (!opened && opened.message() != platform::kLinkOnTheWay && entry.bytes) {
      // A folder gone since: made again, as the change's own writes make it.
      if (platform::make_private_folders(path.parent_path())) opened = open_state_entry(path);
    }
    if (!opened && opened.message() != platform::kLinkOnTheWay) {
      // Its folder gone and not made again: nothing there to remove, or a
      // failure said below.
      if (entry.bytes) early_failures.push_back(entry.path + " : " + opened.message());
      entries.emplace_back();
      continue;
    }
    if (!opened || opened->is_link()) {
      report_start_notice(i18n_translate("start.preset_journal_linked",
                                         {{"path", file->string()}, {"name", path.filename().string()}}));
      return;
    }
    entries.push_back(std::move(opened).value());
  }
  std::vector<std::string> failures = std::move(early_failures);
  for (std::size_t i = 0; i < snapshot->size(); ++i) {
    const FileSnapshot& entry = (*snapshot)[i];
    if (!entries[i]) continue;
    auto restored = entry.bytes ? write_bytes(entries[i]->path(), *entry.bytes) : entries[i]->remove();
    if (!restored) failures.push_back(entry.path + " : " + restored.error().message);
  }
  // Each file by its own name; its backup generations go with it.
  std::vector<std::string> names;
  for (const auto& e : *snapshot) {
    const std::string_view p = e.path;
    if (!p.ends_with(".bak") && !p.ends_with(".bak.2") && !p.ends_with(".bak.3")) names.push_back(e.path);
  }
  if (failures.empty()) {
    report_start_notice(i18n_translate("start.preset_change_undone", {{"files", notice_list(names)}}));
  } else {
    report_start_notice(i18n_translate("start.preset_change_incomplete", {{"failures", join_restore_failures(failures)}}));
  }
  remove_change_journal(*file);
}

Result<PresetChangeGuard> PresetChangeGuard::take(std::string_view busy_text) {
  // A storage move keeps every change out while it runs (a change starts
  // servers and rewrites the files the move rewrites); the pass makes the
  // change's beginning and the move's hold exclusive.
  const models::StoragePass pass = TRY(models::storage_change_pass());
  if (!config_change_begin()) return fail(std::string(busy_text));
  return PresetChangeGuard();
}

bool PresetChangeGuard::held() { return config_change_held(); }

PresetChangeGuard::~PresetChangeGuard() {
  if (owns_) config_change_end();
}

}  // namespace mvd
