/*
 * Selects a change set's retained files, copies out their paths, lists a folder's entries and
 * extends a process's arguments, with no state kept between calls. The filters hand back
 * references into the caller's vector, while file_change_paths returns copied strings that outlast
 * it.
 */
#include "agent/change_review.hpp"

#include <dirent.h>

#include <memory>

#include "platform/utf8.hpp"

namespace mvd {

std::vector<std::reference_wrapper<const TaskFileChange>> retained_file_changes(
    const std::vector<TaskFileChange>& files) {
  std::vector<std::reference_wrapper<const TaskFileChange>> out;
  for (const TaskFileChange& f : files)
    if (f.disposition == "retained") out.emplace_back(f);
  return out;
}

// Gives write access to the caller's own elements. Its result does not convert to the const vector
// that file_change_paths takes.
std::vector<std::reference_wrapper<TaskFileChange>> retained_file_changes(std::vector<TaskFileChange>& files) {
  std::vector<std::reference_wrapper<TaskFileChange>> out;
  for (TaskFileChange& f : files)
    if (f.disposition == "retained") out.emplace_back(f);
  return out;
}

std::vector<std::string> file_change_paths(const std::vector<std::reference_wrapper<const TaskFileChange>>& changes) {
  std::vector<std::string> paths;
  paths.reserve(changes.size());
  for (const TaskFileChange& c : changes) paths.push_back(c.relative_path);
  return paths;
}

std::vector<std::string> sibling_entry_names(const std::filesystem::path& folder,
                                             std::optional<std::string_view> leave_out, std::size_t limit) {
  std::vector<std::string> names;
  // unique_ptr skips its deleter on null, so closedir runs only for a folder that opened.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return names;
  // The limit counts names kept, not entries read: with a limit of 2, the listing ".", "a", "..",
  // "b", "c" gives "a" and "b".
  while (names.size() < limit) {
    const dirent* entry = readdir(dir.get());
    // A null entry means the end or a read error; either way the names gathered so far are
    // returned.
    if (!entry) break;
    // This view points into readdir's buffer, which the next call may overwrite, so a kept name is
    // copied into the vector.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!platform::is_valid_utf8(name)) continue;
    if (leave_out && name == *leave_out) continue;
    names.emplace_back(name);
  }
  return names;
}

void add_test_file_argument(platform::ProcessSpec& command, std::string_view test_file) {
  command.args.emplace_back(test_file);
}

}  // namespace mvd
