/*
 * Decides whether a reply without tool calls ends the task, by running ordered checks over the
 * traces, the candidate patch and the applied change sets. accept_answer stores the reply's text
 * in the view; a check then either returns a verdict, which stops the sequence, or lets the next
 * one work on the amended answer. A next_turn verdict comes from nudge, which extends the shared
 * messages. The counters in AnswerChecks and browser_rereads live outside the call, so their
 * limits hold across turns. Order matters: a patch found in the text sets the verification that
 * later picks the branch for requested changes.
 */
#include "agent/loop/answer_acceptance.hpp"

#include <utility>

#include "agent/changes/read_proof.hpp"
#include "agent/tools/intent_matchers.hpp"
#include "agent/tools/request_text.hpp"
#include "agent/tools/result_texts.hpp"
#include "agent/tools/tool_results.hpp"
#include "agent/tools/trace_queries.hpp"
#include "agent/validation/requested_files.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const std::string& s : list)
    if (s == item) return true;
  return false;
}

// Fills the first {} and no other. A pattern without a placeholder comes back unchanged, and
// braces inside the value are not expanded.
std::string filled(std::string_view pattern, std::string_view value) {
  std::string out(pattern);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string joined_lines(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i];
  }
  return out;
}

// The answer goes into the history as the assistant's message ahead of the instruction, so the
// model sees the text it is asked to correct. v.answer is copied, not cleared; the next
// accept_answer call replaces it.
AnswerVerdict nudge(AnswerAcceptanceView& v, std::string text) {
  OllamaMessage assistant;
  assistant.role = "assistant";
  assistant.content = v.answer;
  v.messages.push_back(std::move(assistant));
  OllamaMessage user;
  user.role = "user";
  user.content = std::move(text);
  v.messages.push_back(std::move(user));
  return AnswerVerdict::next_turn;
}

void set_partial_read(AnswerAcceptanceView& v, std::string_view note, std::string_view fallback) {
  auto [answer, status] = partial_read_answer(v.answer, v.tool_traces, note, fallback);
  v.answer = std::move(answer);
  v.status = std::move(status);
}

bool is_agent_mode(const NativeLoopInput& in) { return in.mode == 3; }

// Some read_file or read_range call succeeded.
bool some_read_succeeded(const std::vector<ToolTrace>& traces) {
  for (const ToolTrace& t : traces)
    if ((t.tool == "read_file" || t.tool == "read_range") && t.status == "ok") return true;
  return false;
}

// A patch counts as applied when the part of its note before the first semicolon, once trimmed, is
// exactly "applied". So "applied; 2 files" counts and "not applied" does not. Without a semicolon,
// find returns npos and substr keeps the whole note.
bool some_patch_applied(const std::vector<ToolTrace>& traces) {
  for (const ToolTrace& t : traces) {
    if (t.tool != "propose_patch" || t.status != "ok") continue;
    std::string_view note = t.note;
    if (trim_unicode_space(note.substr(0, note.find(';'))) == "applied") return true;
  }
  return false;
}

// Gives nullopt when the answer may go on to the next check, otherwise the verdict that ends the
// task or asks for a read.
std::optional<AnswerVerdict> check_read_requirement(AnswerAcceptanceView& v) {
  const NativeLoopInput& in = v.input;
  const bool read_ok = some_read_succeeded(v.tool_traces);
  // Modes up to 2 are checked in all cases. Above that, the check needs a successful read and no
  // candidate, so an agent-mode answer with a patch, or without any read, skips it.
  const bool checked = (!v.candidate && read_ok) || in.mode <= 2;
  if (!checked) return std::nullopt;

  const std::vector<std::string> named = files_named_in_request(in.workspace, in.user_input);
  const std::vector<std::string> verified = verified_read_targets(v.tool_traces);
  const bool follows = asks_for_change_or_procedure(in.user_input);
  const std::vector<std::string> refusals = authorization_refused_paths(v.tool_traces);

  // Files the answer names without the task having read them.
  std::vector<std::string> extra;
  if (!v.candidate && read_ok) {
    std::vector<std::string> read_outputs;
    for (const ToolTrace& t : v.tool_traces)
      if (is_verified_read(t)) read_outputs.push_back(t.excerpt);
    // Paths refused by authorization are taken out of the files the answer names, so mentioning a
    // file the task was denied does not by itself add it to the extra reads.
    extra = unread_named_paths(strings_not_in(files_named_in_request(in.workspace, v.answer), refusals), named,
                               verified, in.user_input, read_outputs, follows);
  }

  // The extra paths are added to the user's text as further lines, so one call judges them like
  // files the user named. "Explain a.cpp" with the extra b.h becomes "Explain a.cpp", a line
  // break, then "b.h".
  std::string request = in.user_input;
  request += '\n';
  request += joined_lines(extra);
  const ReadRequirement verdict =
      read_requirement_for_request(in.workspace, request, in.conversation, v.tool_traces, in.prior_reads);
  switch (verdict.kind) {
    case ReadRequirement::Kind::NotRequired: return std::nullopt;
    case ReadRequirement::Kind::ReadFirst:
      // The counter allows one nudge. If ReadFirst comes back after it, the answer is amended with
      // a note naming the path and the task ends.
      if (v.checks.read_requirement_nudged == 0) {
        v.checks.read_requirement_nudged = 1;
        return nudge(v, filled(kReadFirstNudge, verdict.path));
      }
      set_partial_read(v, filled(kUnreadFileNote, verdict.path), kUnreadFileFallback);
      return AnswerVerdict::end;
    // Unresolved and outside paths end at once without a nudge, since repeating the read would not
    // change where the path points.
    case ReadRequirement::Kind::Unresolved:
      set_partial_read(v, kMissingPathNote, kMissingPathFallback);
      return AnswerVerdict::end;
    case ReadRequirement::Kind::OutsideWorkspace:
      set_partial_read(v, kOutsidePathNote, kOutsidePathFallback);
      return AnswerVerdict::end;
  }
  return std::nullopt;
}

void prepend(std::string& answer, std::string_view head) { answer = std::string(head) + "\n\n" + answer; }

// Does not nudge. With requested changes still open it ends the task as "partial"; otherwise it
// gives nullopt and the browser and test checks still run.
std::optional<AnswerVerdict> check_applied_changes(AnswerAcceptanceView& v) {
  const NativeLoopInput& in = v.input;
  const std::vector<std::string> reverted = reverted_or_discarded_paths(v.auto_applied_changes);
  // A file an earlier set of the task wrote is done, even when the last
  // proposal holds other files.
  const std::vector<std::string> handled = applied_set_paths(v.auto_applied_changes);
  std::vector<std::string> candidate_files;
  if (v.candidate)
    candidate_files =
        normalized_record_paths(v.candidate->files, [](const CandidateFile& f) { return f.relative_path; });
  // The callback is true for a path the current candidate holds or the answer says needs no
  // change. Files from earlier applied sets are passed separately, through handled.
  PendingChanges open = open_requested_changes(
      in.workspace, in.user_input, v.candidate, v.answer, handled, [&](const std::string& path) {
        return contains(candidate_files, path) || says_no_change_needed(path, v.answer);
      });
  const std::vector<std::string>& a = open.pending;
  const std::vector<std::string>& b = open.unaccounted;
  // Reverted or discarded paths join the candidate's without duplicates, so the outcome summary
  // receives both groups.
  std::vector<std::string> written = candidate_state_paths(v.candidate);
  for (const std::string& path : reverted)
    if (!contains(written, path)) written.push_back(path);

  const bool unmet = !a.empty() || !b.empty();
  if (unmet) {
    v.status = "partial";
    prepend(v.answer, unmet_request_user_note(a, b));
  }
  // Prepended after the unmet-request note, so the summary stands above it in the final text. It
  // is left out when the answer already holds one of the two phrases, which avoids reporting the
  // same write twice.
  if (auto summary = write_outcome_summary(in.user_input, v.tool_traces, written, a);
      summary && !contains(v.answer, "Déjà appliqué, non réécrit") && !contains(v.answer, "Nouvelle écriture confirmée"))
    prepend(v.answer, *summary);
  if (unmet) return AnswerVerdict::end;
  return std::nullopt;
}

// Returns a verdict on each path, so a valid candidate ends the sequence here and the browser and
// test checks do not run for it.
AnswerVerdict check_candidate_changes(AnswerAcceptanceView& v) {
  const NativeLoopInput& in = v.input;
  PendingChanges pc = pending_requested_changes(in.workspace, in.user_input, v.candidate, v.answer);
  const std::vector<std::string> a = paths_not_already_applied(in.user_input, pc.pending);
  const std::vector<std::string> b = paths_not_already_applied(in.user_input, pc.unaccounted);
  std::string note;
  // Pending files end the task as "partial" without another turn. Unaccounted files, held in b,
  // may first earn the model a nudge.
  if (!a.empty()) {
    v.status = "partial";
    note = unmet_request_user_note(a, {});
  } else if (b.empty()) {
    // The traces decide here: a patch recorded as applied makes the task "completed" although the
    // verification says CANDIDATE_VALID. Without one, the status stays "candidate".
    if (some_patch_applied(v.tool_traces)) {
      v.status = "completed";
      if (!contains(v.answer, "Vérification non effectuée") && !contains(v.answer, "Aucun test"))
        v.answer += kNotVerifiedSuffix;
    } else {
      v.status = "candidate";
      if (!contains(v.answer, "Aucun test")) v.answer.append("\n\n").append(kCandidateNote);
    }
    return AnswerVerdict::end;
  } else {
    // Two guards apply, the counter and the flag, and the flag lets this branch send its note
    // once. If the flag was already set elsewhere, the counter still rises, but the code falls
    // through to the partial note for the user.
    if (v.checks.unmet_request_nudges < kMaxUnmetRequestNudges) {
      ++v.checks.unmet_request_nudges;
      if (!v.checks.unmet_request_note_added) {
        v.checks.unmet_request_note_added = true;
        return nudge(v, unmet_request_model_note({}, b));
      }
    }
    // The model had its note already: the user is told what stays open.
    v.status = "partial";
    note = unmet_request_user_note({}, b);
  }
  prepend(v.answer, note);
  return AnswerVerdict::end;
}

// A rejected call did not start a validation; any other status counts as a run, whatever its
// result.
bool some_validation_ran(const std::vector<ToolTrace>& traces) {
  for (const ToolTrace& t : traces)
    if (t.tool == "run_validation" && t.status != "rejected") return true;
  return false;
}

}  // namespace

AnswerVerdict accept_answer(const json::Value& reply, AnswerAcceptanceView v) {
  const NativeLoopInput& in = v.input;

  // 1. A dependency-repair turn must use the dependency; an answer does not.
  if (v.checks.dependency_usage_mode) {
    // Returns before the reply's content is read, so its text is dropped. The rejected trace
    // leaves a record of why the task ended.
    v.status = "DEPENDENCY_UNUSED";
    v.answer.clear();
    ToolTrace t;
    t.tool = "dependency_usage";
    t.arguments = "{}";
    t.status = "rejected";
    t.request_id = in.request_id;
    t.task_id = in.task_id;
    t.note = "DEPENDENCY_UNUSED";
    v.tool_traces.push_back(std::move(t));
    return AnswerVerdict::end;
  }

  // 2.
  const json::Value* content = reply.get("content");
  // Replaces the answer of an earlier turn. Missing or non-text content gives an empty answer,
  // which still goes through the checks below.
  v.answer = content != nullptr && content->is_string() ? content->as_string() : std::string();

  // 3. A malformed proposal the model answered with text instead of a retry.
  if (is_agent_mode(in) && !v.tool_traces.empty() && v.tool_traces.back().tool == "propose_patch" &&
      contains(v.tool_traces.back().note, "malformed patch")) {
    // The count is read here, not raised. With a maximum of 2, counts 0 and 1 lead to a nudge and
    // 2 ends the task. An existing candidate keeps its verification in both cases.
    if (v.checks.rejected_proposals >= kMaxRejectedProposals) {
      v.status = "invalid-proposal";
      if (!v.candidate) v.verification = "CANDIDATE_REJECTED";
      return AnswerVerdict::end;
    }
    if (!v.candidate) v.verification = "NONE";
    return nudge(v, filled(kReproposeNudge, v.checks.last_rejection));
  }

  // 4. A patch written as text: kept as a candidate only, never applied here.
  if (is_agent_mode(in) && !v.candidate) {
    if (std::optional<json::Value> arguments = parse_fenced_patch_json(v.answer)) {
      // The proposal is validated first, then its read proofs; a result from
      // check_patch_read_proofs is an objection, so the candidate is stored when there is none.
      // Storing it makes the read check below skip agent mode and sends the answer to
      // check_candidate_changes. A proposal that fails only on proofs gets NONE, not
      // CANDIDATE_REJECTED.
      Result<PatchCandidate> proposed = propose_patch(in.workspace, in.request_id, in.task_id, *arguments);
      if (!proposed.ok()) {
        v.verification = "CANDIDATE_REJECTED";
      } else if (!check_patch_read_proofs(in.workspace, *arguments, v.tool_traces)) {
        v.candidate = std::move(proposed).value();
        v.verification = "CANDIDATE_VALID";
      } else {
        v.verification = "NONE";
      }
    }
  }

  // 5.
  if (auto verdict = check_read_requirement(v)) return *verdict;

  // 6.
  if (v.verification == "APPLIED") {
    if (auto verdict = check_applied_changes(v)) return *verdict;
  } else if (v.verification == "CANDIDATE_VALID") {
    return check_candidate_changes(v);
  }

  // 7. A browser action whose result was not read back.
  const bool wants_text = wants_displayed_text(in.user_input);
  const std::string unread_note = unread_after_action_note(v.tool_traces);
  if (wants_text && !unread_note.empty()) {
    if (v.browser_rereads < kMaxAnswerPageRereads) {
      // Raised before the read, so a failed re-read uses up a try too. With a maximum of 2, a
      // third answer with the action still unread keeps the model's text and gains the
      // not-verified warning.
      ++v.browser_rereads;
      PageReread reread = v.reread_page ? v.reread_page() : PageReread{};
      switch (reread.kind) {
        case PageReread::Kind::Text: return nudge(v, std::move(reread.user_message));
        case PageReread::Kind::NoText:
          v.status = "partial";
          // The model's answer is replaced, not extended, because it was given without the page's
          // text.
          v.answer = browser_stop_note(v.tool_traces);
          return AnswerVerdict::end;
        case PageReread::Kind::Cancelled:
          v.status = "cancelled";
          v.answer.clear();
          return AnswerVerdict::end;
      }
    } else if (!contains(v.answer, kVisualNotVerifiedMark)) {
      v.answer = std::string(trim_unicode_space(v.answer)) + "\n\n" + std::string(kVisualNotVerifiedText);
    }
  } else if (!wants_text && !unread_note.empty() && !contains(v.answer, "n’a pas été relu")) {
    v.answer = std::string(trim_unicode_space(v.answer)) + "\n\n" + unread_note;
  }

  // 8. A requested test that never ran.
  if (asks_to_run_tests(in.user_input) && !some_validation_ran(v.tool_traces)) {
    // The first time, the model gets a turn to run the test. After that its answer stands, with a
    // suffix saying that no test result is known.
    if (!v.checks.test_nudge_sent) {
      v.checks.test_nudge_sent = true;
      return nudge(v, std::string(kTestNudge));
    }
    if (!contains(v.answer, "n'a pas été lancé")) v.answer += kTestNotRunSuffix;
  }

  // 9.
  if (wants_text && !v.browser_page_text.empty()) v.answer = text_shown_after_action(v.answer, v.browser_page_text);

  // 10.
  v.status = "completed";
  return AnswerVerdict::end;
}

}  // namespace mvd
