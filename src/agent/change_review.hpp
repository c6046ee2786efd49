// Small steps of reviewing, applying and undoing a change set: which file
// changes are still retained and their paths, the other entries of a changed
// file's folder for the review text, and the test file of the targeted test.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "records/change_set.hpp"

namespace mvd {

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
