// Undoing a dependency install along with its change set: the
// `node_modules` folder that the npm run of the request created is removed,
// and nothing else (manifest and lock file come back with the change set's
// files; a folder that existed before, a cargo run and a `node_modules` that
// links out of the workspace are left alone). It only acts for the set that
// the run recorded (every file is the record's manifest or lock file with
// the run's summary), so undoing the agent's own patch set of the same
// request keeps the installed packages.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/result.hpp"
#include "records/change_set.hpp"

namespace mvd {

// Fails only when the removal failed: "undo failed: ", the system's text and
// " (os error N)"; what was removed by then stays removed.
Result<void> undo_dependency_install(std::string_view request_id, std::string_view workspace,
                                     const std::vector<TaskFileChange>& files);

// Seam for tests: how a folder tree is removed (links not followed). An
// empty function restores the file system's own removal.
void set_dependency_tree_remover(std::function<std::error_code(const std::filesystem::path&)> remover);

}  // namespace mvd
