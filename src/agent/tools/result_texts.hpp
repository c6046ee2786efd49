// What an agent task may tell the user and the model once its tools have
// run: the instructions handed back to the model, and the French texts of a
// stop, an early stop, an output-limit cut or a read-only outcome. Every text
// claims only what the task's traces prove. All pure: plain values in, a new
// text or flag out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/tasks/controlled_command.hpp"
#include "agent/tasks/tool_trace.hpp"

namespace mvd {

// Added to an answer that reports a page state not read back after an action.
inline constexpr std::string_view kVisualNotVerifiedMark = "n’a pas été vérifié";
inline constexpr std::string_view kVisualNotVerifiedText =
    "Le résultat visuel n’a pas été vérifié. Les actions déjà confirmées restent enregistrées. Le clic n’a pas été "
    "répété.";

// The trimmed "path" string of JSON arguments; empty when the text is not a
// JSON object with a string "path".
std::string tool_call_path(std::string_view arguments);

// The trace predicates of the completion checks. They sit in their own
// namespace because the trace queries keep a looser verified-read test
// (target not blank) under the same name.
namespace completion {
// read_file/read_range, "ok", a note of 7 bytes or more starting "sha256="
// but not "sha256=unread", and an excerpt that is not blank.
bool is_verified_read(const ToolTrace& trace);
// "ok" and one of the six workspace read tools.
bool is_read_step(const ToolTrace& trace);
}  // namespace completion

// One validation run as the requested-file report reads it.
struct ValidationSummary {
  std::string action_id;
  bool process_started = false;
  std::string status;
};

std::string validation_result_instruction(const ValidationRunRecord& run);
std::string unmet_request_model_note(const std::vector<std::string>& requested, const std::vector<std::string>& named);
std::string unmet_request_user_note(const std::vector<std::string>& to_change, const std::vector<std::string>& cited);
std::optional<std::string> write_outcome_summary(std::string_view request, const std::vector<ToolTrace>& traces,
                                                 const std::vector<std::string>& written,
                                                 const std::vector<std::string>& remaining);

std::vector<std::string> confirmed_action_lines(const std::vector<ToolTrace>& traces);
std::optional<std::string> verified_read_portions(const std::vector<ToolTrace>& traces);
// (answer, status): status "partial" or "unverified".
std::pair<std::string, std::string> partial_read_answer(std::string_view answer, const std::vector<ToolTrace>& traces,
                                                        std::string_view note, std::string_view fallback);
std::string partial_read_disclaimer(std::string_view answer);

// True when some word of the request, after the file names and upper-case
// names are dropped, is not one of the read-only words.
bool asks_for_analysis(std::string_view request);
// The 78 accent-folded, lower-cased words a read-only request may use.
const std::vector<std::string_view>& read_only_vocabulary();

// (report text, complete flag).
std::pair<std::string, bool> requested_file_report(std::string_view request, const std::vector<ToolTrace>& traces,
                                                   const std::vector<std::string>& written,
                                                   const std::vector<ValidationSummary>& validations);
std::optional<std::string> copy_request_answer(std::string_view request, std::string_view answer,
                                               const std::vector<ToolTrace>& traces);
bool all_reads_absent(const std::vector<ToolTrace>& traces);

std::string last_browser_action_tab_id(const std::vector<ToolTrace>& traces);
std::string unread_after_action_note(const std::vector<ToolTrace>& traces);
std::string text_shown_after_action(std::string_view answer, std::string_view page_text);
std::string browser_stop_note(const std::vector<ToolTrace>& traces);
std::string stop_with_confirmed_actions(const std::vector<ToolTrace>& traces);
std::string repeated_actions_stop_answer(const std::vector<ToolTrace>& traces);
std::string output_limit_answer(bool call_cut, std::string_view partial_text, const std::vector<ToolTrace>& traces,
                                bool files_written);

std::string task_outcome_lines(std::string_view verdict, std::string_view message);
std::string ensure_answer_mentions(std::string_view answer, std::string_view note);

}  // namespace mvd
