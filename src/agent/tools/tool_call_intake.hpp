// Taking up one tool call of a model reply: its name and id, the call
// signature with the facts that make a later call new again, the refusal
// of a repeat, the start event kind and the guards that refuse a call
// before anything runs. Refusals never run the tool.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tasks/controlled_command.hpp"
#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "records/json/value.hpp"

namespace mvd {

inline constexpr std::string_view kRepeatedCallText =
    "This exact call already ran and was not executed again. Choose a different query, file, or line range, or "
    "answer from the results already returned. Do not claim the whole folder was explored if a result was only an "
    "excerpt.";

// What a call ends in, before the step tail turns it into a trace, an
// activity event and the tool message.
struct ToolCallResult {
  std::string status;  // "ok", "rejected", "repeated" or a step's own status
  std::string text;    // what the model receives
  std::string note;    // kept in the trace
  std::uint32_t bytes = 0;
  friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

// The name (empty when absent or not text) and the trimmed id, the tool
// name standing in for an absent or blank id.
struct ToolCallHead {
  std::string tool;
  std::string call_id;
};
ToolCallHead read_tool_call_head(const json::Value& call);

// The activity kind recorded when a call starts; none for run_validation.
std::optional<std::string_view> tool_start_kind(std::string_view tool, bool fix_loop_active);

// tool_call_signature, extended by the count of applied changes (reads and
// searches), of successful file reads (propose_patch) or of browser actions
// that were not repeats (browser_read_page).
std::string intake_call_signature(std::string_view tool, const json::Value& arguments,
                                  const std::vector<ToolTrace>& traces, std::size_t applied_changes);

// The repeat check: a signature already seen is refused and counted in
// `repeated_calls`; a new one is kept and marks the turn as having a new
// call.
struct CallSignatures {
  std::vector<std::string> seen;  // the whole task's, in order
  std::uint32_t repeated_calls = 0;
  bool new_call_this_turn = false;

  std::optional<ToolCallResult> check(const std::string& signature);
};

// What the guards read of the task.
struct IntakeGuards {
  std::uint8_t mode = 3;
  bool web_access = false;
  std::string_view user_input;
  const std::vector<std::string>& offered;  // the tools the task offers
  bool forbid_changes = false;
  bool cancelled = false;
  bool auto_apply_allowed = false;
  bool fix_loop_active = false;
  std::uint32_t fix_rounds = 0;
  const std::optional<ValidationRunRecord>& last_validation;
};

// The first guard that refuses the call: read-only task, mode gate, tool not
// offered, then the browser and propose_patch guards.
std::optional<ToolCallResult> intake_guard_refusal(const IntakeGuards& task, std::string_view tool);

inline constexpr std::string_view kToolArgumentsInvalidText =
    R"({"error":{"code":"TOOL_ARGUMENTS_INVALID","message":"No tool was executed. Send arguments as a JSON object )"
    R"(matching the tool schema, with double-quoted keys. Correct the arguments and retry."},"ok":false})";
// Tool output a task may hand the model in all.
inline constexpr std::uint64_t kTaskToolOutputLimit = 96000;
inline constexpr std::string_view kToolOutputLimitText = "total tool output limit reached";

// The control check before each call: a cancel, or a cancel during a pause
// wait, writes "cancelled" and sets `turn_stop`; a pause is recorded
// ("pause.paused", then "pause.resumed"). False when the reply's remaining
// calls are dropped.
bool call_control_check(const NativeLoopInput& input, std::string& status, bool& turn_stop,
                        std::stop_token stop = {});

// Where a refusal made at intake lands.
struct IntakeOutput {
  AgentMessages& messages;
  std::vector<ToolTrace>& traces;
  std::uint64_t& tool_output_chars;
  std::string& status;
};

// Arguments that are not a JSON object: a "rejected" trace, the
// TOOL_ARGUMENTS_INVALID object as the tool message and "tool.failed"; or,
// past the task's output limit, "output-limit" and the limit text. False
// when the task ends.
bool refuse_malformed_arguments(const NativeLoopInput& input, std::string_view tool, const std::string& call_id,
                                IntakeOutput out);

}  // namespace mvd
