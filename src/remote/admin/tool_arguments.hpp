// What the agent's remote tools share in reading a model's arguments and in
// answering a refused call. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "records/json/value.hpp"
#include "workspace/files/workspace_records.hpp"

namespace mvd {

// The argument when it is a JSON string; empty otherwise (also when the
// arguments are not an object).
std::string text_argument(const json::Value& arguments, std::string_view key);
// The argument when it is a JSON integer of 0 or more.
std::optional<std::uint64_t> non_negative_argument(const json::Value& arguments, std::string_view key);
// True unless the arguments are an object holding a key outside `accepted`.
bool argument_keys_within(const json::Value& arguments, std::span<const std::string_view> accepted);

// A refused call's record: the family's name (not the tool's) and the
// reason, nothing run.
workspace::WorkspaceToolResult remote_tool_refusal(std::string_view family, std::string reason);
// A change the user must confirm first: nothing run, `confirmation` (JSON)
// for the page's box.
workspace::WorkspaceToolResult remote_confirmation_needed(std::string_view tool, std::string confirmation);

// A run's record for the agent: a failed run's text as the reason, else
// its status, summary and JSON.
template <class Run, class ToJson>
workspace::WorkspaceToolResult remote_run_tool_result(std::string_view tool, const Result<Run>& run, ToJson&& to_json) {
  workspace::WorkspaceToolResult r;
  r.tool = std::string(tool);
  if (!run) {
    r.reason = run.message();
    return r;
  }
  r.ok = run->status == decltype(run->status)::success;
  r.executed = true;
  r.reason = run->summary;
  r.text = to_json(*run);
  return r;
}

}  // namespace mvd
