/*
 * Turns the page's cards into stored ones and edits the saved list. Each command runs inside one
 * hold of saved_task_lock, so that a list loaded there cannot be changed by another command before
 * it is written back. A failed step leaves through TRY or an Error before the save is reached.
 * Text is cleaned by the same helpers for single fields and for lists.
 */
#include "stores/saved_tasks.hpp"

#include <algorithm>
#include <atomic>

#include "app/trace_log.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr const char* kNoTitle = "La tâche n’a pas de titre.";
constexpr const char* kTaskLimitReached = "64 tâches sont déjà mémorisées.";

std::atomic<std::uint64_t> g_task_ids{0};

// Trims before cutting, so that leading spaces take none of the 500 characters.
std::string clean_text(std::string_view text) { return truncate_chars(trim_unicode_space(text), kTaskTextChars); }

Result<std::vector<SavedTask>> load_saved_tasks() { return load_saved_entries(saved_tasks_store); }

Result<std::vector<SavedTask>> save_saved_tasks(std::vector<SavedTask> tasks) {
  return save_saved_entries(saved_tasks_store, std::move(tasks));
}

// Personal cards are skipped: saved_task_save empties their workspace.
void rekey_project_tasks(std::vector<SavedTask>& tasks) {
  for (auto& t : tasks)
    if (t.scope == "project") t.workspace = workspace_key(t.workspace);
}

}  // namespace

FeatureLock& saved_task_lock() {
  static FeatureLock lock;
  return lock;
}

std::string new_task_id() { return "task-" + new_entry_number(g_task_ids); }

std::vector<std::string> clean_task_items(const std::vector<std::string>& items) {
  std::vector<std::string> kept;
  for (const auto& item : items) {
    // The limit counts kept items, so blank ones use no place: 3 blanks followed by 20 texts give
    // the first 16 texts.
    if (kept.size() == kTaskListItems) break;
    if (is_blank(item)) continue;
    kept.push_back(clean_text(item));
  }
  return kept;
}

Result<std::vector<SavedTask>> saved_task_list() {
  return saved_task_lock().run([]() -> Result<std::vector<SavedTask>> {
    auto tasks = TRY(load_saved_tasks());
    rekey_project_tasks(tasks);
    return tasks;
  });
}

Result<std::vector<SavedTask>> saved_task_save(SavedTask task) {
  return saved_task_lock().run([&]() -> Result<std::vector<SavedTask>> {
    if (task.scope != "project" && task.scope != "personal") return Error(kInvalidScope);
    task.title = clean_text(task.title);
    if (task.title.empty()) return Error(kNoTitle);
    if (task.scope == "project") {
      // Tested after the conversion, so that a workspace whose key comes out empty is refused as
      // well.
      task.workspace = workspace_key(task.workspace);
      if (task.workspace.empty()) return Error(kOpenProjectFirst);
    } else {
      task.workspace.clear();
    }
    auto tasks = TRY(load_saved_tasks());
    // A page-chosen id is kept exactly as sent.
    if (is_blank(task.id)) task.id = new_task_id();
    task.conversation_id = clean_text(task.conversation_id);
    task.objective = clean_text(task.objective);
    for (auto* list : {&task.constraints, &task.decisions, &task.completed, &task.remaining, &task.blockers})
      *list = clean_task_items(*list);

    // The limit guards the append branch alone: with 64 cards stored, a known id can still be
    // replaced, while a new one is refused.
    auto same = std::find_if(tasks.begin(), tasks.end(), [&](const SavedTask& t) { return t.id == task.id; });
    if (same != tasks.end()) {
      *same = std::move(task);
    } else {
      if (tasks.size() >= kSavedTaskLimit) return Error(kTaskLimitReached);
      tasks.push_back(std::move(task));
    }
    return save_saved_tasks(std::move(tasks));
  });
}

Result<std::vector<SavedTask>> saved_task_delete(std::string_view id) {
  return saved_task_lock().run([&]() -> Result<std::vector<SavedTask>> {
    auto tasks = TRY(load_saved_tasks());
    std::erase_if(tasks, [&](const SavedTask& t) { return t.id == id; });
    return save_saved_tasks(std::move(tasks));
  });
}

}  // namespace mvd
