// Which tools an agent task offers the model, by interaction mode, web access
// and workspace kind; which of them change something; and the gate every
// tool call passes before it runs. The names are the model-facing protocol,
// used exactly; lists keep the order in which definitions are sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser_tool_names.hpp"
#include "records/json/value.hpp"

namespace mvd {

// Interaction modes as the task input numbers them.
enum class AgentMode : std::uint8_t { ask = 0, plan = 1, debug = 2, agent = 3, review = 4, multitask = 5 };

inline constexpr std::string_view kToolIsClosed = "tool is closed";
inline constexpr std::string_view kInternetIsDisabled = "internet is disabled";
inline constexpr std::string_view kToolNotPermitted = "tool is not permitted for this mode";
inline constexpr std::string_view kUnknownTool = "unknown tool";
inline constexpr std::string_view kReadOnlyTaskRefusal =
    "READ_ONLY_TASK: The user requested diagnosis only. Explain the failure without proposing or making changes.";

// The eight tools that drive the embedded browser (case-sensitive).
using browser::is_browser_tool;

// The ordered names offered for the mode, web setting and workspace kind;
// empty for review, multitask and unknown modes.
std::vector<std::string> tools_for_mode(std::uint8_t mode, bool web_access, std::string_view workspace);

// Membership in the sixteen tools that change files, processes or servers.
bool is_mutating_tool(std::string_view name);

// None when the call may go ahead, else one of the four refusal texts.
// Workspace kind plays no part here.
std::optional<std::string_view> tool_permission_error(std::uint8_t mode, std::string_view name, bool web_access);

// The refusal of one tool call, checked in order: the read-only task text
// for a mutating tool of a task that forbids changes, the gate, then "tool is
// closed" for a name the mode and workspace do not offer. None runs the call.
std::optional<std::string_view> tool_call_refusal(bool forbid_changes, std::uint8_t mode, bool web_access,
                                                  std::string_view workspace, std::string_view name);

// What a task starts with: whether the request forbids changes, the names
// offered (none for a bare delegation, nor for a weather question without web
// access; no mutating tool when changes are forbidden) and their definitions.
struct TaskToolSet {
  bool forbid_changes = false;
  std::vector<std::string> names;
  json::Value definitions;  // an array, one definition per name, same order
};
TaskToolSet task_tool_set(std::uint8_t mode, bool web_access, std::string_view workspace, std::string_view user_input);

}  // namespace mvd
