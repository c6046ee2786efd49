// Saved tasks: the plan cards kept in saved-tasks.json. Each command loads
// the whole file, changes the list and saves it whole through the JSON store
// (backups included), all under the saved-task lock, which is taken before
// the store's own lock. Nothing is cached: every command reads the file
// afresh. A missing file with no backup is an empty list and writes nothing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_store.hpp"
#include "platform/result.hpp"
#include "records/saved_task.hpp"
#include "stores/feature_lock.hpp"
#include "stores/saved_entries.hpp"

namespace mvd {

using SavedTaskStore = Store<SavedTask>;

// No environment variable of its own.
inline constexpr JsonStore<SavedTaskStore> saved_tasks_store{
    EnvOverride{"", "saved-tasks.json"}, {"les tâches mémorisées", "Le fichier des tâches mémorisées"}};

inline constexpr std::size_t kSavedTaskLimit = 64;
inline constexpr std::size_t kTaskTextChars = 500;
inline constexpr std::size_t kTaskListItems = 16;

FeatureLock& saved_task_lock();

// The stored tasks; project tasks come back with their workspace key made
// again (the file keeps what it holds).
Result<std::vector<SavedTask>> saved_task_list();
// Cleans and checks the card, then replaces the stored card with the same id
// in place or appends it (refused past the limit); returns the saved list.
Result<std::vector<SavedTask>> saved_task_save(SavedTask task);
// Removes every card with exactly this id and saves, also when none matched.
Result<std::vector<SavedTask>> saved_task_delete(std::string_view id);

// "task-" and a new entry number.
std::string new_task_id();
// The items that are not blank, trimmed and cut to 500 characters; the
// first 16 of them.
std::vector<std::string> clean_task_items(const std::vector<std::string>& items);

}  // namespace mvd
