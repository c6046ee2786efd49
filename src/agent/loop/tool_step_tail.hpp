// The common end of every handled tool call: the trace, one activity event,
// the tool message answering the call, the task's running output total and
// whether the next call of the same reply is taken up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "agent/tools/tool_call_intake.hpp"
#include "records/json/value.hpp"

namespace mvd {

// The stop statuses that stand even when a valid candidate exists.
bool keeps_stop_status(std::string_view status);

// What the trace keeps of the arguments, at most 500 bytes cut on a
// character boundary: nothing for the web tools, the patch description for
// propose_patch, the activity detail for browser tools (never typed text
// or secrets), else the compact JSON.
std::string tool_trace_argument_text(std::string_view tool, const json::Value& arguments);

// The note of an "ok" propose_patch with no note of its own, read from its
// text; else the note as given.
std::string tool_step_note(std::string_view tool, const ToolCallResult& result);

// The activity kind of a finished call; none for run_validation.
std::optional<std::string_view> tool_step_event_kind(std::string_view tool, std::string_view status);

// The parts of the task the tail writes.
struct StepTail {
  std::vector<ToolTrace>& traces;
  AgentMessages& messages;
  std::uint64_t& tool_output_chars;
  std::string& status;
  bool& turn_stop;
  std::string& pending_excerpt;  // moved into the trace
  std::string_view verification;  // the candidate's verification, "CANDIDATE_VALID" when one stands
};

enum class AfterStep { next_call, end_turn };

AfterStep finish_tool_step(const NativeLoopInput& input, std::string_view tool, const json::Value& arguments,
                           const std::string& call_id, const ToolCallResult& result, StepTail task);

}  // namespace mvd
