// mvd_browser_agent_browser_tool (src/browser/agent_browser_tool/): the agent's
// browser tools. Calls mvd_browser, mvd_profiles, mvd_workspace_files, mvd_app.
//
// The agent drives the embedded browser only in tabs opened for it, in the
// user's active profile, and only through references of its last page read.
// Page text comes back marked untrusted; typed text and images never come
// back. A stop of the task, once seen, ends a tool before it touches a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {
class TaskControl;
}

namespace mvd::browser {

inline constexpr std::string_view kAgentStopText = "Tâche arrêtée. Aucune action navigateur n’a été exécutée.";
inline constexpr std::string_view kOtherProfileTab = "Cet onglet appartient à un autre profil.";

enum class AgentActionKind : std::uint8_t { Click, Type, Scroll, Capture };

// The refusal of the first failing check, or nothing.
std::optional<std::string> agent_action_guard(std::uint64_t tab_generation, std::uint64_t requested_generation,
                                              AgentActionKind kind, bool stop, bool reference_found,
                                              bool reference_secret);

// The active profile's id checked as a browser profile id.
Result<std::string> agent_browser_profile();

// One call of a browser tool; blocks while scripts, captures and settle
// waits run. Never fails otherwise: every outcome is the record.
workspace::WorkspaceToolResult run_browser_tool(std::string_view tool, const json::Value& arguments,
                                                TaskControl* control);

}  // namespace mvd::browser
