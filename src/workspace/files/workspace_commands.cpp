/*
 * Ties the page's workspace command names to the functions that do the work, and holds the fixed
 * answer of the closed test runner. Each binding pairs a small function with argument readers, and
 * the values reach its parameters in the order the readers are listed. Commands that touch files
 * are bound with the run time as blocking work; run_tests is bound without it, since its answer
 * needs no file access.
 */
#include "workspace/files/workspace_commands.hpp"

#include <cstdint>
#include <string>

#include "workspace/files/workspace_listing.hpp"
#include "workspace/files/workspace_reading.hpp"
#include "workspace/files/workspace_saving.hpp"
#include "workspace/files/workspace_search.hpp"

namespace mvd::workspace {

// Fills in only the tool name and the reason; the other fields keep the defaults of the record.
WorkspaceToolResult run_workspace_tests() {
  WorkspaceToolResult r;
  r.tool = "run_tests";
  r.reason = "test execution is closed; no process was started";
  return r;
}

}  // namespace mvd::workspace

namespace mvd::ipc {

void bind_workspace_commands(CommandRegistry& r, RunTime& run_time) {
  using namespace mvd::workspace;
  // One reader serves every binding and stands first in each list, so the first parameter of each
  // handler is the workspace folder.
  const auto path = arg<std::string>("path");
  r.bind_blocking_with_breakdown(
      "workspace_overview", run_time, [](const std::string& why) { return "Lecture workspace interrompue: " + why; },
      [](std::string workspace) { return build_workspace_overview(workspace); }, path);
  r.bind_blocking("list_workspace", run_time, [](std::string workspace) { return list_workspace_tree(workspace); },
                  path);
  r.bind_blocking(
      "search_files", run_time,
      [](std::string workspace, std::string query) { return search_workspace_file_names(workspace, query); }, path,
      arg<std::string>("query"));
  r.bind_blocking(
      "read_file", run_time,
      [](std::string workspace, std::string relative) { return read_workspace_file(workspace, relative); }, path,
      arg<std::string>("relative"));
  // Both line numbers have the same type, so swapping their readers would still compile and hand
  // the range over reversed.
  r.bind_blocking(
      "read_range", run_time,
      [](std::string workspace, std::string relative, std::uint64_t first, std::uint64_t last) {
        return read_workspace_range(workspace, relative, first, last);
      },
      path, arg<std::string>("relative"), arg<std::uint64_t>("startLine"), arg<std::uint64_t>("endLine"));
  r.bind_blocking(
      "find_text", run_time,
      [](std::string workspace, std::string query) { return find_workspace_text(workspace, query); }, path,
      arg<std::string>("query"));
  r.bind_blocking("inspect_project", run_time,
                  [](std::string workspace) { return inspect_workspace_project(workspace); }, path);
  // The folder is read but not used: nothing runs.
  r.bind("run_tests", [](std::string) { return run_workspace_tests(); }, path);
  // All four values are strings: the reader order alone keeps the expected text apart from the new
  // text.
  r.bind_blocking(
      "save_workspace_file", run_time,
      [](std::string workspace, std::string relative, std::string expected, std::string text) {
        return save_workspace_text_file(workspace, relative, expected, text);
      },
      path, arg<std::string>("relative"), arg<std::string>("expected"), arg<std::string>("text"));
}

}  // namespace mvd::ipc
