// What the tool loop does with a reply that calls no tool: it takes the reply
// as the model's answer, then checks it against what the task really did (a
// malformed patch left unanswered, a patch written as text, named files never
// read, requested changes the candidate leaves out, a page not re-read, a
// requested test never run). Each check either amends the answer and the end
// status or gives the model one more turn with a nudge. Every nudge is given
// a bounded number of times, so a model that never calls a tool still ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/changes/patch_candidate.hpp"
#include "agent/tasks/tool_trace.hpp"
#include "agent/tools/agent_prompt.hpp"
#include "records/change_set.hpp"
#include "records/json/value.hpp"

namespace mvd {

inline constexpr std::uint32_t kMaxRejectedProposals = 2;
inline constexpr std::uint32_t kMaxUnmetRequestNudges = 2;
inline constexpr std::uint32_t kMaxAnswerPageRereads = 2;

inline constexpr std::string_view kReproposeNudge =
    "{}\nCall propose_patch again for the same task. modify uses replacements with exact old_text and new_text. "
    "create uses content for the full new file. At most 4 files. Do not start a shell and do not ask the user to "
    "write the files.";
inline constexpr std::string_view kReadFirstNudge =
    "Le contenu de {} n'est pas vérifié. Appelle read_file avec ce chemin relatif, puis réponds seulement à partir "
    "de ce résultat. N'invente pas le contenu.";
inline constexpr std::string_view kUnreadFileNote =
    "Le fichier {} n'a pas été vérifié. La partie de la demande qui en dépend n'est pas terminée.";
inline constexpr std::string_view kUnreadFileFallback = "Le contenu de ce fichier n'a pas été vérifié.";
inline constexpr std::string_view kMissingPathNote =
    "Un chemin cité est introuvable. La partie de la demande qui en dépend n'est pas terminée.";
inline constexpr std::string_view kMissingPathFallback =
    "Le fichier demandé est introuvable dans le workspace. Son contenu n'a pas été lu.";
inline constexpr std::string_view kOutsidePathNote =
    "Un chemin cité est hors du workspace. La partie de la demande qui en dépend n'est pas terminée.";
inline constexpr std::string_view kOutsidePathFallback = "Ce chemin est hors du workspace. Il n'a pas été lu.";
inline constexpr std::string_view kNotVerifiedSuffix = "\n\nVérification non effectuée.";
// The note of an answer whose proposal waits for the user: the whole
// answer when the model gave none, else after it.
inline constexpr std::string_view kCandidateNote = "Proposition enregistrée, non appliquée. Aucun test n'a été lancé.";
inline constexpr std::string_view kTestNudge =
    "The requested test has not been started. Call run_validation with npm_test or cargo_test only when that "
    "predefined action matches the project. An arbitrary command such as node --test is not permitted. Do not "
    "claim that the test passed, failed, or should pass. Say that it was not run.";
inline constexpr std::string_view kTestNotRunSuffix =
    "\n\nLe test demandé n'a pas été lancé. Aucun résultat de test n'est connu.";

// The task fields these checks read and write beyond the answer itself.
struct AnswerChecks {
  bool dependency_usage_mode = false;
  std::uint32_t rejected_proposals = 0;
  std::string last_rejection;
  std::uint32_t read_requirement_nudged = 0;
  std::uint32_t unmet_request_nudges = 0;
  bool unmet_request_note_added = false;  // shared with the between-turns check; never cleared
  bool test_nudge_sent = false;
};

// The outcome of the loop's own re-read of the page.
struct PageReread {
  enum class Kind : std::uint8_t { Text, NoText, Cancelled };
  Kind kind = Kind::NoText;
  std::string user_message;  // the page-read message, for Text
};

// What the checks touch of the loop's state.
struct AnswerAcceptanceView {
  const NativeLoopInput& input;
  std::string& answer;
  std::string& status;
  std::string& verification;
  std::optional<PatchCandidate>& candidate;
  std::vector<ToolTrace>& tool_traces;
  AgentMessages& messages;
  AnswerChecks& checks;
  std::uint32_t& browser_rereads;
  const std::string& browser_page_text;
  const std::vector<TaskChangeSet>& auto_applied_changes;
  // The loop's page re-read; without one, a re-read finds no text.
  std::function<PageReread()> reread_page;
};

enum class AnswerVerdict : std::uint8_t { end, next_turn };

// Runs the checks on one tool-less reply ({"content": ...}). `end`: the task
// ends with the view's answer and status. `next_turn`: an "assistant" and a
// "user" message were appended and the next turn starts at once.
AnswerVerdict accept_answer(const json::Value& reply, AnswerAcceptanceView view);

}  // namespace mvd
