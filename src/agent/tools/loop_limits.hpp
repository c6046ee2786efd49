// The limits of one agent task: the turn cap and the work budget chosen by
// the work effort, the absolute time limit, pause and cancel at the top of a
// turn, the end-of-turn checks that stop a model repeating itself, and the
// iteration-limit text of the exit.
//
// Time is read from a steady clock that the caller may replace, so the
// limits' edges (exactly 180 s, 1,800 s and a fraction) need no sleep. The
// budgets compare whole seconds; the absolute limit compares the full
// duration.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/agent_prompt.hpp"

namespace mvd {

inline constexpr std::uint32_t kAbsoluteTaskSeconds = 1800;
inline constexpr std::uint32_t kMaxBrowserRereads = 2;

inline constexpr std::string_view kWorkLimitAnswer =
    "La limite de travail MVD est atteinte. La génération s'arrête ici.";
inline constexpr std::string_view kIterationLimitAnswer =
    "La limite d'itérations est atteinte. Le travail restant n'a pas été fait. Aucune écriture supplémentaire "
    "n'a été lancée.";

// 4 × effort + 4, at most 8 unless unreviewed application was allowed at
// set-up. Efforts above 3 count as 3.
std::uint32_t loop_turn_cap(std::uint8_t work_effort, bool auto_apply_allowed);
std::uint32_t loop_token_budget(std::uint8_t work_effort);
std::uint32_t loop_time_budget_seconds(std::uint8_t work_effort);

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
SteadyNow real_steady_now();

// The counters of one task.
struct LoopBudget {
  std::uint32_t turn_cap = 0;
  std::uint32_t turns_used = 0;
  std::uint32_t tokens_used = 0;  // saturating
  std::chrono::steady_clock::time_point started_at;
  SteadyNow now = real_steady_now();

  // Starts the clock and fixes the turn cap.
  static LoopBudget start(std::uint8_t work_effort, bool auto_apply_allowed, SteadyNow now = real_steady_now());

  void add_tokens(std::uint32_t tokens);
  std::uint64_t elapsed_whole_seconds() const;
  // More than the given seconds, any fraction past them counting.
  bool elapsed_more_than(std::uint32_t seconds) const;
};

// The end-of-turn fields of a task.
struct TurnProgress {
  std::uint32_t no_progress_turns = 0;  // saturating
  std::uint32_t repeated_calls = 0;
  bool new_call_this_turn = false;
  std::uint32_t browser_rereads = 0;
  bool browser_nudge_sent = false;
  bool read_nudge_sent = false;
};

enum class TurnGate { go, exit };

// What the top-of-turn and end-of-turn checks read and write of the task.
struct LoopLimitsView {
  const NativeLoopInput& input;
  LoopBudget& budget;
  std::string& status;
  std::string& answer;
};

// Cancel and pause as tested before a turn and before each tool call: false
// when the control is cancelled, or cancelled while the task waited paused
// (recording "pause.paused", then "pause.resumed" on resume).
bool pass_control_gate(const NativeLoopInput& input, std::stop_token stop = {});

// Before every model step: turn cap, work budget, cancel, pause (recording
// "pause.paused" / "pause.resumed"), absolute time; raises `turns_used` when
// the turn goes on. `stop` ends a pause wait as a cancel (the run time
// shutting down).
TurnGate top_of_turn_check(LoopLimitsView task, std::stop_token stop = {});

// The page read of the browser read step: the page text, a read failure
// (nullopt text, cancelled false) or a cancel.
struct PageReadOutcome {
  std::optional<std::string> text;
  bool cancelled = false;
};
using PageReader = std::function<PageReadOutcome()>;

// The user message that hands the model a page the loop read itself.
std::string page_read_user_message(std::string_view page_text);

// What the end-of-turn checks touch beyond the limits view.
struct EndOfTurnView {
  TurnProgress& progress;
  AgentMessages& messages;
  const std::vector<ToolTrace>& traces;
  std::string& browser_page_text;
  bool turn_stop = false;
  // Reads the current page; absent while no browser step exists, in which
  // case a re-read is a failed read.
  PageReader read_page;
};

enum class EndOfTurn {
  between_turns,  // go on to the between-turns checks
  next_turn,      // a re-read page was handed over: start the next turn at once
  exit,
};

// After all tool calls of a reply (the intake clears `repeated_calls` and
// `new_call_this_turn` when it takes up the next reply's calls).
EndOfTurn end_of_turn_checks(LoopLimitsView task, EndOfTurnView turn);

// The exit's iteration-limit rule, before the final answer is composed.
void apply_iteration_limit(LoopLimitsView task, const std::vector<ToolTrace>& traces);

}  // namespace mvd
