// mvd_agent_loop (src/agent/loop/): the tool-loop executor: agent model turns,
// the patch, validation and dependency steps, answer acceptance, task end and
// the evaluation outcome. Calls the six other agent libraries and the
// libraries below them.
//
// The agent tool loop: one agent task from start to end. It sets the task up
// (guardrail context, tools, system text, first prompt), then runs turns in
// which the agent model is asked for its next step and the tool calls it
// makes are carried out under the task's limits and guards, until a stop
// ends the task in a recorded end state; the end record is returned.
//
// The loop runs on the thread of its task and blocks only where the task
// waits: a pause, the model, and the tool steps that wait on something. It
// never fails: every failure is an end state inside the returned record. The
// model's in-use count is raised for the whole run and lowered once on every
// way out, an exception or a shutdown included.
//
// Tools reach the model only when the loop has a step for them: one table
// (`kToolSteps` in tool_loop.cpp) names them, each with its step. The offered tools are the
// mode's tools that have a row; a call of any other tool is refused as
// "tool is closed". A later step joins by adding its row to the table in
// tool_loop.cpp, pointing at a ToolStep of its own module; the frame does
// the intake before it and the common tail after it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/changes/patch_candidate.hpp"
#include "agent/loop/agent_model_turn.hpp"
#include "agent/loop/answer_acceptance.hpp"
#include "agent/loop/task_end.hpp"
#include "agent/loop/tool_step_tail.hpp"
#include "agent/tasks/controlled_command.hpp"
#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "agent/tools/loop_limits.hpp"
#include "agent/tools/tool_call_intake.hpp"
#include "records/change_set.hpp"
#include "records/context_usage.hpp"
#include "records/json/value.hpp"

namespace mvd {

// The per-task state of one run. Only the running loop touches it.
struct NativeLoopState {
  // --- set-up ---------------------------------------------------------------
  std::string guardrail_mode;  // handed to the basic guardrail
  bool profile_unreadable = false;
  bool forbid_changes = false;
  bool auto_apply_allowed = false;
  std::vector<std::string> tool_names;  // offered, in order
  json::Value tools_json;               // their definitions, as sent
  std::uint32_t tool_tokens = 0;
  AgentWindow window;
  AgentContextUsage context_usage;
  AgentMessages messages;
  std::uint32_t prompt_message_count = 0;  // the loop's own messages start here
  AgentMessages dependency_usage_messages;  // the repair turn's own prompt
  json::Value turn_tools_json;

  // --- limits (turn cap, turns and tokens used, start instant, clock) -------
  LoopBudget budget;
  TurnProgress progress;  // the end-of-turn counters

  // --- the last model reply (response, message, finish reason, calls, usage) -
  ModelReply reply;
  std::uint32_t last_max_tokens = 1024;
  bool completion_tokens_reported = false;

  // --- the end state --------------------------------------------------------
  std::string answer;
  std::string status = "completed";
  bool turn_stop = false;  // a step of the current reply set a stop status

  // --- the current call (intake) --------------------------------------------
  std::string current_tool;
  std::string current_call_id;
  json::Value current_arguments;
  std::string current_signature;
  std::string pending_excerpt;  // the data text a read step leaves for the trace
  CallSignatures signatures;    // call_signatures, repeated_calls, new_call_this_turn

  // --- what the task did ----------------------------------------------------
  std::vector<ToolTrace> tool_traces;
  std::uint64_t tool_output_chars = 0;
  std::vector<std::string> outcome_lines;  // of the last application decision

  // --- candidate, patch and validation steps --------------------------------
  std::string verification = "NONE";  // NONE, CANDIDATE_REJECTED, CANDIDATE_VALID, APPLIED
  std::optional<PatchCandidate> candidate;
  std::optional<json::Value> patch_arguments;  // the edits proposed so far, merged
  bool fix_loop_active = false;
  std::uint32_t fix_rounds = 0;
  std::uint32_t auto_applied_count = 0;
  std::uint32_t auto_applied_files = 0;
  std::uint32_t validation_rounds = 0;
  std::uint32_t edit_errors = 0;
  std::optional<std::uint64_t> last_applied_fingerprint;
  std::optional<ValidationRunRecord> last_validation;
  std::vector<ValidationRunRecord> validation_runs;
  std::optional<std::uint64_t> last_failure_hash;  // of the last FAILED run's stderr excerpt
  std::vector<TaskChangeSet> auto_applied_changes;
  bool applied_any = false;
  std::vector<std::string> recovery_read_paths;  // at most 4
  bool recovery_read_done = false;

  // --- answer acceptance and the between-turns checks -----------------------
  AnswerChecks checks;  // rejected proposals, last rejection, nudges
  std::string browser_page_text;
  std::uint32_t web_calls = 0;  // web_search and fetch_page admitted in the task, never lowered

  // --- dependency usage -----------------------------------------------------
  bool dependency_usage_mode = false;
  std::uint32_t dependency_repair_asked = 0;

  // Views of this state for the routines that take one.
  LoopLimitsView limits_view(const NativeLoopInput& input);
  StepTail step_tail();
  IntakeOutput intake_output();
  IntakeGuards intake_guards(const NativeLoopInput& input) const;
  AnswerAcceptanceView acceptance_view(const NativeLoopInput& input);
  // The loop's own page re-read, as answer acceptance and the end-of-turn checks take it.
  PageReread answer_page_reread(const NativeLoopInput& input);
  PageReadOutcome turn_page_reread(const NativeLoopInput& input);
};

// What one tool step works on: the task, its state (a step may set `status`
// and `turn_stop` to end the task, append applied changes, move the
// candidate, fill `pending_excerpt`), the call and the
// stop token of the task's thread.
struct ToolStepContext {
  const NativeLoopInput& input;
  const GenerationSettings& settings;
  NativeLoopState& state;
  std::string_view tool;
  const json::Value& arguments;  // an object
  std::stop_token stop;
};

// A tool step: runs the call (the intake's guards have passed) and returns
// the result triple the common tail records and hands to the model.
using ToolStep = ToolCallResult (*)(ToolStepContext& call);

struct ToolStepEntry {
  std::string_view tool;
  ToolStep step;
};

// The step of a tool; none when the loop has no step for it.
ToolStep tool_step_for(std::string_view tool);
// `names` less the tools without a step, order kept.
std::vector<std::string> tools_with_a_step(const std::vector<std::string>& names);

// The base instruction text of the mode, then the web, no-objective and
// workspace paragraphs as the request and web access call for.
std::string agent_instruction_text(const NativeLoopInput& input, bool forbid_changes, bool auto_apply_allowed);

// One agent task, as the task evaluation runs it on the task's thread.
// `stop` is that thread's stop token (the run time shutting down): raising
// it cancels the task's control, so a pause or a model request ends at once
// and the task ends "cancelled". Never fails.
NativeTaskEnd run_native_tool_loop(const GenerationSettings& settings, const NativeLoopInput& input,
                                   std::stop_token stop = {});

// The same with the limits' clock replaced, so time budgets can be tested
// without waiting.
NativeTaskEnd run_native_tool_loop(const GenerationSettings& settings, const NativeLoopInput& input,
                                   std::stop_token stop, SteadyNow now);

}  // namespace mvd
