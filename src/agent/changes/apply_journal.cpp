#include "agent/changes/apply_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "agent/changes/change_apply.hpp"
#include "agent/tasks/apply_sandbox.hpp"
#include "agent/tasks/task_authorization.hpp"
#include "agent/tasks/task_history.hpp"
#include "app/data_dir.hpp"
#include "app/journal_seal.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/start_notices.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "records/content_hash.hpp"
#include "workspace/files/workspace_writes.hpp"

namespace mvd {
namespace fs = std::filesystem;

std::optional<fs::path> apply_journal_dir() { return app_data_path("apply-journal"); }

fs::path apply_journal_path(const fs::path& folder, std::string_view request_id) {
  return folder / (task_history_file_stem(request_id) + ".json");
}

Result<void> write_apply_journal(const fs::path& file, const ApplyJournal& journal) {
  // Into the real folder of the data folder, never through a link.
  const platform::OwnFolder folder = TRY(open_state_folder(file.parent_path(), true));
  return json_write_atomic(folder.at() / file.filename(), codec::to_compact(journal));
}

void remove_apply_journal(const fs::path& file) {
  if (auto entry = open_state_entry(file)) (void)entry->remove();
}

namespace {

enum class Step { Restored, Kept, Failed };

Step roll_back_entry(const workspace::WorkspaceDir& dir, const ApplyJournalEntry& e) {
  if (!workspace::is_write_temp_name(e.path, e.temp) || !workspace::is_write_temp_name(e.path, e.rollback_temp))
    return Step::Failed;
  dir.remove_temp(e.path, e.temp);
  dir.remove_temp(e.path, e.rollback_temp);
  std::optional<std::string> prior;
  if (e.prior_base64) {
    prior = bytes_from_base64(*e.prior_base64);
    if (!prior) return Step::Failed;
  }
  const mode_t mode = static_cast<mode_t>(e.mode);
  Result<std::optional<std::string>> now = dir.read_file(e.path);
  if (!now) return Step::Failed;
  const std::optional<std::string>& held = *now;

  if (e.operation == "rename" || e.operation == "move") {
    Result<std::optional<std::string>> moved = dir.read_file(e.destination);
    if (!moved) return Step::Failed;
    if (!moved->has_value()) return held && prior && *held == *prior ? Step::Restored : Step::Kept;
    if (content_hash(**moved) != e.after_hash || held) return Step::Kept;
    if (!dir.make_parents(e.path) || !dir.rename_noreplace(e.destination, e.path)) return Step::Failed;
    return Step::Restored;
  }
  if (e.operation == "create") {
    if (!held) return Step::Restored;
    if (content_hash(*held) != e.after_hash) return Step::Kept;
    return dir.remove_file(e.path) ? Step::Restored : Step::Failed;
  }
  if (!prior) return Step::Failed;
  if (e.operation == "delete") {
    if (held) return *held == *prior ? Step::Restored : Step::Kept;
    return dir.create_file(e.path, *prior, mode, e.rollback_temp) ? Step::Restored : Step::Failed;
  }
  // modify
  if (!held) return Step::Kept;
  if (*held == *prior) return Step::Restored;
  if (content_hash(*held) != e.after_hash) return Step::Kept;
  return dir.replace_file(e.path, *prior, mode, e.rollback_temp, std::optional<std::uint64_t>(e.after_hash))
             ? Step::Restored
             : Step::Failed;
}

std::optional<std::string> folder_identity(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The text the seal covers: the whole journal but its seal.
std::string sealed_text(const ApplyJournal& journal) {
  ApplyJournal unsealed = journal;
  unsealed.seal.reset();
  return codec::to_compact(unsealed);
}

}  // namespace

Result<void> seal_apply_journal(ApplyJournal& journal) {
  const JournalSeal seal = TRY(JournalSeal::open(true));
  journal.folder_id = folder_identity(journal.workspace);
  if (!journal.folder_id) return Error("workspace folder not found");
  journal.seal = seal.of(sealed_text(journal));
  return {};
}

bool journal_sealed_here(const ApplyJournal& journal) {
  if (!journal.seal || !journal.folder_id) return false;
  Result<JournalSeal> seal = JournalSeal::open(false);
  if (!seal || !seal->holds(sealed_text(journal), *journal.seal)) return false;
  std::error_code ec;
  const fs::path workspace = fs::canonical(journal.workspace, ec);
  return !ec && workspace.string() == journal.workspace && folder_identity(workspace) == journal.folder_id;
}

bool journal_within_program_reach(const ApplyJournal& journal) {
  std::error_code ec;
  const fs::path workspace = fs::canonical(journal.workspace, ec);
  if (ec) return false;
  if (!workspace_in_sandbox(workspace, apply_sandbox_roots()) && !journal_sealed_here(journal)) return false;
  static constexpr std::string_view kOperations[] = {"create", "modify", "delete", "rename", "move"};
  for (const ApplyJournalEntry& e : journal.entries) {
    if (std::find(std::begin(kOperations), std::end(kOperations), e.operation) == std::end(kOperations)) return false;
    // Only names of the applies' own form are ever removed: a journal
    // naming anything else as a temporary is not the program's.
    if (!workspace::is_write_temp_name(e.path, e.temp) || !workspace::is_write_temp_name(e.path, e.rollback_temp))
      return false;
    // Only folders above its own file: never another of the user's.
    const std::string& file = e.operation == "rename" || e.operation == "move" ? e.destination : e.path;
    for (const std::string& folder : e.made_folders)
      if (folder.empty() || !file.starts_with(folder + "/")) return false;
  }
  return true;
}

JournalRecovery roll_back_journal(const ApplyJournal& journal) {
  JournalRecovery out;
  Result<workspace::WorkspaceDir> dir = workspace::WorkspaceDir::open(journal.workspace);
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const Step step = dir ? roll_back_entry(*dir, *it) : Step::Failed;
    (step == Step::Restored ? out.restored : step == Step::Kept ? out.kept : out.failed).push_back(it->path);
  }
  // The folders the writes made go once empty, those of writes the cut
  // left undone included; a folder that was there before stays.
  if (dir)
    for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it)
      dir->remove_folders_if_empty(it->made_folders);
  return out;
}

bool journal_apply_saved(const ApplyJournal& journal) {
  if (!journal.cycle) return false;
  const std::optional<fs::path> folder = task_history_dir();
  if (!folder) return false;
  Result<PersistedTaskHistory> history = load_task_history(task_history_file(*folder, journal.request_id));
  if (!history || history->request_id != journal.request_id) return false;
  const auto set = std::find_if(history->cycles.begin(), history->cycles.end(),
                                [&](const TaskChangeSet& c) { return c.cycle == *journal.cycle; });
  if (set == history->cycles.end() || !set->applied || set->workspace != journal.workspace) return false;
  // The files the apply wrote, in the order of the writes; an undo since
  // only marks them reverted.
  std::vector<const TaskFileChange*> written;
  for (const TaskFileChange& f : set->files)
    if (f.disposition == "retained" || f.disposition == "reverted") written.push_back(&f);
  if (written.size() != journal.entries.size()) return false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    const ApplyJournalEntry& e = journal.entries[i];
    const TaskFileChange& f = *written[i];
    if (f.operation != e.operation) return false;
    const bool same_after =
        e.operation == "delete" ? !f.after_hash : f.after_hash && f.after_hash->value == e.after_hash;
    if (!same_after) return false;
  }
  return true;
}

namespace {

// The files of a saved apply that no longer hold what it wrote.
std::vector<std::string> changed_since_saved(const ApplyJournal& journal) {
  std::vector<std::string> out;
  for (const ApplyJournalEntry& e : journal.entries) {
    const bool moved = e.operation == "rename" || e.operation == "move";
    if (!check_holds_applied_result(journal.workspace, e.operation, e.path, e.destination, e.after_hash))
      out.push_back(moved ? e.destination : e.path);
  }
  return out;
}

// One sentence for the user: what was given back, what was left as it is
// and what could not be restored.
std::string recovery_notice(const JournalRecovery& r, const fs::path& file) {
  std::string text = i18n_translate("start.apply_journal_rolled_back");
  if (!r.restored.empty())
    text += " " + i18n_translate("start.apply_journal_restored", {{"paths", notice_list(r.restored)}});
  if (!r.kept.empty()) text += " " + i18n_translate("start.apply_journal_changed", {{"paths", notice_list(r.kept)}});
  if (!r.failed.empty())
    text += " " + i18n_translate("start.apply_journal_failed",
                                 {{"paths", notice_list(r.failed)}, {"path", file.string()}});
  return text;
}

}  // namespace

void recover_interrupted_applies() {
  const std::optional<fs::path> folder = apply_journal_dir();
  if (!folder) return;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*folder, ec))) return;
  // The journals' folder as a real folder of the data folder: through a link
  // nothing is read, written or removed.
  auto opened = open_state_folder(*folder, false);
  if (!opened) {
    report_start_notice(i18n_translate("start.apply_journals_refused", {{"reason", opened.message()}}));
    return;
  }
  for (const fs::path& at : history_json_entries(opened->at())) {
    const platform::FolderEntry entry{platform::FileHandle(::fcntl(opened->handle.get(), F_DUPFD_CLOEXEC, 0)),
                                      at.filename().string()};
    const fs::path file = *folder / entry.name;
    // Only a regular file of the user's own that no one else may write is
    // acted on, and a pipe there is never waited on; anything else is kept.
    Result<platform::ReadFile> read = platform::read_own_file(entry);
    if (!read) {
      report_journal_left("start.journal.apply", file, read.message());
      continue;
    }
    Result<ApplyJournal> journal = codec::from_text<ApplyJournal>(read->bytes);
    if (!journal) {
      report_journal_left("start.journal.apply", file, journal.message());
      continue;
    }
    // Only a workspace the program may apply changes in at this moment is
    // written; a journal that names another place is left as it is.
    if (!journal_within_program_reach(*journal)) {
      report_start_notice(i18n_translate("start.apply_journal_kept", {{"path", file.string()}}));
      continue;
    }
    // Saved in the history, the apply is done: rolling it back would leave
    // the history saying applied over files in their old state.
    if (journal_apply_saved(*journal)) {
      const std::vector<std::string> changed = changed_since_saved(*journal);
      std::string text = i18n_translate("start.apply_journal_completed");
      if (!changed.empty())
        text += " " + i18n_translate("start.apply_journal_changed", {{"paths", notice_list(changed)}});
      report_start_notice(std::move(text));
      (void)entry.remove();
      continue;
    }
    const JournalRecovery r = roll_back_journal(*journal);
    report_start_notice(recovery_notice(r, file));
    if (r.failed.empty()) (void)entry.remove();
  }
}

}  // namespace mvd
