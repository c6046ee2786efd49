// Reviewing a change set: keeping and undoing its files. A set that is not
// applied lives only in memory and on the page, so keeping or undoing only
// changes dispositions. An applied set is undone on disk, each file first
// checked to still hold what the application wrote (a later edit by someone
// else is never overwritten), then given back its exact prior bytes through
// the workspace's folder handle; the set is recorded again in the task
// history. The caller's set is never changed: the reply is the new state.
//
// Also the small steps of reviewing, applying and undoing: which file
// changes are still retained and their paths, the other entries of a changed
// file's folder for the review text, and the test file of the targeted test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"
#include "records/change_set.hpp"

namespace mvd {

// Actions "undo_file", "keep_file", "undo_all", "keep_all"; an absent path
// is the empty text.
Result<TaskChangeSet> review_change_set(std::string_view action, std::string_view path, const TaskChangeSet& set);

// Whether an applied file still holds the application's result:
// "FILE_CHANGED_SINCE_AGENT_EDIT " and the path when not.
Result<void> check_undo_conflict(std::string_view workspace, const TaskFileChange& change);
// Restores one applied file of the set's request and cycle.
Result<void> undo_file_change(std::string_view workspace, const TaskFileChange& change, std::string_view request_id,
                              std::uint32_t cycle);

// Views of the changes whose disposition is exactly "retained", in order;
// valid while `files` is unchanged.
std::vector<std::reference_wrapper<const TaskFileChange>> retained_file_changes(
    const std::vector<TaskFileChange>& files);
std::vector<std::reference_wrapper<TaskFileChange>> retained_file_changes(std::vector<TaskFileChange>& files);

std::vector<std::string> file_change_paths(const std::vector<std::reference_wrapper<const TaskFileChange>>& changes);

// Up to `limit` names of `folder`'s entries in listing order, leaving out
// `leave_out` and names that are not UTF-8; an unlistable folder gives none.
std::vector<std::string> sibling_entry_names(const std::filesystem::path& folder,
                                             std::optional<std::string_view> leave_out, std::size_t limit);

// Appends the test file's path as one argument (after "--test").
void add_test_file_argument(platform::ProcessSpec& command, std::string_view test_file);

}  // namespace mvd
