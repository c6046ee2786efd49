#include "agent/changes/apply_journal.hpp"

#include <algorithm>
#include <cstdio>

#include "agent/tasks/apply_sandbox.hpp"
#include "agent/tasks/task_authorization.hpp"
#include "agent/tasks/task_history.hpp"
#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/start_notices.hpp"
#include "platform/atomic_file.hpp"
#include "records/content_hash.hpp"
#include "workspace/files/workspace_writes.hpp"

namespace mvd {
namespace fs = std::filesystem;

std::optional<fs::path> apply_journal_dir() { return app_data_path("apply-journal"); }

fs::path apply_journal_path(const fs::path& folder, std::string_view request_id) {
  return folder / (task_history_file_stem(request_id) + ".json");
}

Result<void> write_apply_journal(const fs::path& file, const ApplyJournal& journal) {
  return json_write_atomic(file, codec::to_compact(journal));
}

void remove_apply_journal(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

namespace {

enum class Step { Restored, Kept, Failed };

Step roll_back_entry(const workspace::WorkspaceDir& dir, const ApplyJournalEntry& e) {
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
    if (!dir.remove_file(e.path)) return Step::Failed;
    dir.remove_empty_parents(e.path);
    return Step::Restored;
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

// A temporary name stays a plain name in the target's own folder.
bool plain_temp_name(const std::string& temp) {
  return temp != "." && temp != ".." && temp.find('/') == std::string::npos &&
         temp.find('\0') == std::string::npos;
}

}  // namespace

bool journal_within_program_reach(const ApplyJournal& journal) {
  std::error_code ec;
  const fs::path workspace = fs::canonical(journal.workspace, ec);
  if (ec || !workspace_in_sandbox(workspace, apply_sandbox_roots())) return false;
  static constexpr std::string_view kOperations[] = {"create", "modify", "delete", "rename", "move"};
  for (const ApplyJournalEntry& e : journal.entries) {
    if (std::find(std::begin(kOperations), std::end(kOperations), e.operation) == std::end(kOperations)) return false;
    if (!plain_temp_name(e.temp) || !plain_temp_name(e.rollback_temp)) return false;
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
  return out;
}

void recover_interrupted_applies() {
  const std::optional<fs::path> folder = apply_journal_dir();
  if (!folder) return;
  for (const fs::path& file : history_json_entries(*folder)) {
    Result<platform::ReadFile> read = platform::read_regular_file(file);
    Result<ApplyJournal> journal = read ? codec::from_text<ApplyJournal>(read->bytes) : Result<ApplyJournal>(read.error());
    if (!journal) {
      std::fprintf(stderr, "mirvalde: apply journal %s unreadable, kept: %s\n", file.c_str(),
                   journal.message().c_str());
      continue;
    }
    // Only a workspace the program may apply changes in at this moment is
    // written; a journal that names another place is left as it is.
    if (!journal_within_program_reach(*journal)) {
      report_start_notice(i18n_translate("start.apply_journal_kept", {{"path", file.string()}}));
      continue;
    }
    const JournalRecovery r = roll_back_journal(*journal);
    for (const std::string& p : r.restored)
      std::fprintf(stderr, "mirvalde: interrupted apply %s: restored %s\n", journal->request_id.c_str(), p.c_str());
    for (const std::string& p : r.kept)
      std::fprintf(stderr, "mirvalde: interrupted apply %s: %s changed since, kept as it is\n",
                   journal->request_id.c_str(), p.c_str());
    for (const std::string& p : r.failed)
      std::fprintf(stderr, "mirvalde: interrupted apply %s: %s could not be restored\n", journal->request_id.c_str(),
                   p.c_str());
    if (r.failed.empty()) remove_apply_journal(file);
  }
}

}  // namespace mvd
