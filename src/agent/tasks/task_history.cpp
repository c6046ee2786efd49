/*
 * Merges applied change sets into one history file per request and keeps the folder from growing
 * without bound. A set first gets its number from assign_cycle; the save then loads the request's
 * file, replaces or adds that cycle, writes the whole history back and prunes. Those steps share
 * one process-wide lock. Loading validates each file, and saving, pruning and listing all rely on
 * it to tell a history from anything else.
 */
#include "agent/tasks/task_history.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>

#include "agent/front/task_helpers.hpp"
#include "agent/tasks/task_checkpoints.hpp"
#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournalPrefix = "dependency-";

// Steps 4 to 11 of a save (read, change, write, prune) run one at a time.
std::mutex& history_lock() {
  static std::mutex m;
  return m;
}

void skip(const fs::path& where, std::string_view reason) {
  std::string line = "task history save skipped: ";
  line += where.string();
  line += ": ";
  line += reason;
  line += "\n";
  std::fputs(line.c_str(), stderr);
}


struct ListedEntry {
  fs::path path;
  std::string name;
};

std::vector<ListedEntry> json_entries(const fs::path& folder) {
  std::vector<ListedEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return out;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The comparison is case-sensitive, and std::filesystem gives a file named just ".json" an
    // empty extension, so both "a.JSON" and ".json" are left out.
    if (fs::path(name).extension() != ".json") continue;
    out.push_back({folder / name, name});
  }
  return out;
}

}  // namespace

std::optional<fs::path> task_history_dir() { return override_path(env::task_history_dir); }

std::string task_history_file_stem(std::string_view id) {
  std::string stem = task_file_stem(id);
  return stem.empty() ? std::string("task") : stem;
}

fs::path task_history_file(const fs::path& folder, std::string_view request_id) {
  return folder / (task_history_file_stem(request_id) + ".json");
}

fs::path dependency_journal_path(const fs::path& folder, std::string_view id) {
  return folder / (std::string(kJournalPrefix) + task_history_file_stem(id) + ".json");
}

Result<PersistedTaskHistory> load_task_history(const fs::path& file) {
  auto read = platform::read_regular_file(file);
  if (!read) return Error(read.message());
  if (!platform::is_valid_utf8(read->bytes)) return Error(std::string(kMalformedHistoryText));
  auto history = codec::from_text<PersistedTaskHistory>(read->bytes);
  // The parse result must be tested first, since the other two conditions read through it.
  if (!history || history->schema_version != 1 || is_blank(history->request_id))
    return Error(std::string(kMalformedHistoryText));
  return history;
}

bool task_history_protected(const PersistedTaskHistory& history) {
  for (const TaskChangeSet& cycle : history.cycles) {
    // A cycle that was not applied protects nothing, even if it lists a retained file.
    if (!cycle.applied) continue;
    for (const TaskFileChange& f : cycle.files)
      if (f.disposition == "retained") return true;
  }
  return false;
}

void TaskChangeSet::assign_cycle(TaskChangeSet& set) {
  // Zero means no number yet; a set that already has one keeps it, so saving it again replaces its
  // own cycle.
  if (set.cycle != 0) return;
  auto folder = task_history_dir();
  if (!folder) return;
  auto history = load_task_history(task_history_file(*folder, set.request_id));
  // A history that does not load also gives 1. The number does no harm there, because the save
  // skips a file it cannot load.
  if (!history || history->cycles.empty()) {
    set.cycle = 1;
    return;
  }
  // The highest number is used rather than the count: cycles 1, 2 and 5 give 6, where counting
  // would give 4.
  std::uint32_t highest = 0;
  for (const TaskChangeSet& c : history->cycles) highest = std::max(highest, c.cycle);
  // At the maximum, adding 1 would wrap to 0, the value for an unnumbered set. The number stays
  // put instead, and the save then replaces that last cycle.
  set.cycle = highest == UINT32_MAX ? highest : highest + 1;
}

void save_task_history_cycle(const TaskChangeSet& set) { save_task_history_cycle(set, unix_time_ms()); }

void save_task_history_cycle(const TaskChangeSet& set, std::uint64_t now_ms) {
  auto folder = task_history_dir();
  if (!folder) return;
  // These sets are dropped without a line on the error stream, and before the folder is created,
  // so they leave no trace.
  if (is_blank(set.request_id) || !set.applied) return;
  if (auto made = platform::make_private_folders(*folder); !made) {
    skip(*folder, made.message());
    return;
  }
  // Held to the end of the function. Otherwise two saves for one request could load the same
  // cycles, and the later write would lose the other's change.
  std::lock_guard<std::mutex> hold(history_lock());
  const fs::path file = task_history_file(*folder, set.request_id);

  // Only a missing file starts a fresh history: one that exists but does
  // not read as a history of this version is left for the user to recover.
  PersistedTaskHistory history;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing. A failed query
  // also yields a type other than not_found, so neither case starts a fresh history.
  const fs::file_status status = fs::symlink_status(file, ec);
  if (status.type() == fs::file_type::not_found) {
    history.request_id = set.request_id;
  } else {
    auto loaded = load_task_history(file);
    if (!loaded) {
      skip(file, loaded.message());
      return;
    }
    history = std::move(loaded).value();
  }
  // Different ids can share a file name, for instance all those whose stem falls back to "task".
  // This check keeps one request from overwriting another's history.
  if (history.request_id != set.request_id) {
    skip(file, kMalformedHistoryText);
    return;
  }
  history.task_id = set.task_id;
  history.workspace = set.workspace;
  auto same = std::find_if(history.cycles.begin(), history.cycles.end(),
                           [&](const TaskChangeSet& c) { return c.cycle == set.cycle; });
  if (same != history.cycles.end()) *same = set;
  else history.cycles.push_back(set);
  // A new cycle is appended, so adding 2 to 1 and 3 gives 1, 3, 2 until this restores the
  // ascending order.
  std::stable_sort(history.cycles.begin(), history.cycles.end(),
                   [](const TaskChangeSet& a, const TaskChangeSet& b) { return a.cycle < b.cycle; });
  history.updated_at_ms = now_ms;
  // Returning on a failed write also skips the prune, so no old history is deleted for a save that
  // stored nothing.
  if (auto written = json_write_atomic(file, codec::to_pretty(history)); !written) {
    skip(file, written.message());
    return;
  }
  // The history lock is still held here and std::mutex is not recursive, so prune_task_history
  // must not take it.
  prune_task_history(*folder);
}

void prune_task_history(const fs::path& folder) {
  struct Candidate {
    fs::path path;
    std::int64_t mtime_ns;
  };
  std::vector<Candidate> candidates;
  std::size_t protected_count = 0;
  const std::vector<ListedEntry> entries = json_entries(folder);
  // With no more files than are kept, none can go: nothing needs reading.
  if (entries.size() <= kTaskHistoryKeep) return;
  for (const ListedEntry& e : entries) {
    // Journals are neither deleted nor counted against the limit.
    if (e.name.starts_with(kJournalPrefix)) continue;
    auto history = load_task_history(e.path);
    if (!history) continue;  // not a history: never ours to delete
    if (task_history_protected(*history)) {
      ++protected_count;
      continue;
    }
    struct stat st {};
    if (::lstat(e.path.c_str(), &st) != 0) continue;
    // Nanoseconds keep files written within the same second in order. The age is the file's
    // modification time, not the updated_at_ms inside it.
    candidates.push_back({e.path, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
  }
  // Protected histories use up places: 10 of them leave 38, so 45 candidates lose their 7 oldest.
  // With more than 48 protected the unsigned subtraction would wrap, hence the explicit 0.
  const std::size_t keep = protected_count > kTaskHistoryKeep ? 0 : kTaskHistoryKeep - protected_count;
  if (candidates.size() <= keep) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime_ns < b.mtime_ns; });
  const std::size_t drop = candidates.size() - keep;
  for (std::size_t i = 0; i < drop; ++i) ::unlink(candidates[i].path.c_str());
}

std::vector<fs::path> history_json_entries(const fs::path& folder) {
  std::vector<fs::path> out;
  // The loop keeps the returned vector alive until it ends, so its paths can be moved out.
  for (ListedEntry& e : json_entries(folder)) out.push_back(std::move(e.path));
  return out;
}

std::vector<PersistedTaskHistory> task_history_list() {
  std::vector<PersistedTaskHistory> out;
  auto folder = task_history_dir();
  if (!folder) return out;
  for (const fs::path& entry : history_json_entries(*folder)) {
    auto history = load_task_history(entry);
    if (history) out.push_back(std::move(history).value());
  }
  // Ordered by the time recorded in each history; equal times keep their listing order.
  std::stable_sort(out.begin(), out.end(), [](const PersistedTaskHistory& a, const PersistedTaskHistory& b) {
    return a.updated_at_ms < b.updated_at_ms;
  });
  return out;
}

}  // namespace mvd
