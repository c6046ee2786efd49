// mvd_agent_dependencies (src/agent/dependencies/): dependency changes:
// policy, checks, registry resolver, approval, runs, records, undo and usage.
// Calls mvd_agent_tasks, mvd_agent_front and the libraries below them.
//
// The five agent dependency tools behind one entry: dependency_list,
// dependency_resolve / dependency_info (one behaviour, two names),
// dependency_add and dependency_remove. The model names an ecosystem and a
// package; the program picks the registry and the version, refuses what the
// project could not load or what needs install scripts, and parks a change
// until the user approves it for the task (or runs it at once when the task
// already holds that approval for the workspace). No tool runs a command
// the model wrote.
//
// Every call ends in one outcome, never an exception. A call blocks its
// thread while a registry request (at most 20 s each) or an approved
// install runs; cancelling the task's control ends a registry wait early.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/dependencies/dependency_codes.hpp"
#include "agent/dependencies/dependency_run.hpp"
#include "app/task_control.hpp"
#include "records/json/value.hpp"

namespace mvd {

inline constexpr std::size_t kDependencyListChars = 4000;
inline constexpr std::string_view kApprovalNotePrefix = "DEPENDENCY_APPROVAL_REQUIRED ";
inline constexpr std::string_view kInstalledNotePrefix = "DEPENDENCY_INSTALLED ";
inline constexpr std::string_view kDependencyApprovalMessage = "Cette tâche souhaite modifier les dépendances du projet.";
inline constexpr std::string_view kDependencyApprovalStop = "dependency-approval";

// True for the five tool names, compared exactly.
bool is_dependency_tool(std::string_view tool);

// The file's text when it is a regular UTF-8 file whose opened path lies in
// its own folder (a manifest linked to a file elsewhere reads as nothing).
std::optional<std::string> read_manifest_if_file(const std::filesystem::path& path);

// "blocked" for exactly "npm", else "not-applicable".
std::string_view dependency_scripts_status(std::string_view ecosystem);

// The note's array: one compact object per request, keys in alphabetical
// order (ecosystem, name, operation, registry, scripts, version).
std::string pending_requests_to_json(std::span<const PendingDependencyRequest> requests);
// "DEPENDENCY_APPROVAL_REQUIRED " and that array.
std::string dependency_approval_note(std::span<const PendingDependencyRequest> requests);

// One tool call. `arguments` is the JSON value the model sent; `workspace`
// the workspace text of the task's request; `control` the task's control
// record (an approved change runs under it).
DependencyToolOutcome run_dependency_tool(std::string_view tool, const json::Value& arguments,
                                          std::string_view request_id, std::string_view task_id,
                                          std::string_view workspace, const TaskControlPtr& control);

}  // namespace mvd
