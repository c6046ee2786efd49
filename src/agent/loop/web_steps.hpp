// The tool loop's steps for the public web tools: at most three web calls a
// task, the search through the configured SearXNG instance and the page
// fetch, both read back as untrusted text.
#pragma once

#include "agent/loop/tool_loop.hpp"

namespace mvd {

inline constexpr std::uint32_t kWebCallLimit = 3;
inline constexpr std::string_view kWebLimitText =
    "web tool limit reached. Do not call web_search or fetch_page again. Call propose_patch if the user asked for a "
    "project.";

ToolCallResult web_tool_step(ToolStepContext& call);

}  // namespace mvd
