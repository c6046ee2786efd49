/*
 * Turns the front model's raw text into a FrontModelOutput and then makes it fit the interaction
 * mode. parse_reply tries the strict JSON form, then a salvaged "reply" field, then plain text,
 * and fails only on an empty answer or a bare tool call. normalize_front_output then bounds the
 * texts and lists, settles the route and drops drafts that the route or mode does not allow. Its
 * result has drafts only under the route TASK, never in ask mode, and its reply is filled in when
 * empty.
 */
#include "agent/front/front_output.hpp"

#include <algorithm>
#include <array>

#include "app/trace_log.hpp"
#include "platform/utf8.hpp"
#include "records/json/parse.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::array<std::string_view, 7> kRoutes = {"DIRECT_REPLY",  "APP_STATE_QUERY", "WORKSPACE_QUERY", "WEB_QUERY",
                                                     "VISION_QUERY",  "CLARIFICATION",   "TASK"};
constexpr std::array<std::string_view, 4> kTaskTypes = {"PLAN", "MULTITASK", "CODE_CHANGE", "INVESTIGATION"};

constexpr std::size_t kReplyChars = 6000;
constexpr std::size_t kObjectiveChars = 1600;
constexpr std::size_t kQuestionChars = 800;
constexpr std::size_t kDraftListItems = 12;
constexpr std::size_t kMultitaskDrafts = 6;

constexpr std::string_view kAskAnswer =
    "Le mode Ask est strictement en lecture seule. Je peux analyser ou répondre, mais je ne préparerai ni ne "
    "lancerai de modification. Passe en Agent, Plan ou Debug si tu veux préparer une tâche contrôlée.";
constexpr std::string_view kTaskNeedsContext =
    "J'ai besoin d'un peu plus de contexte avant de préparer une tâche fiable.";
constexpr std::string_view kNoUsableReply =
    "J'ai analysé la demande, mais le modèle Front n'a pas fourni de réponse exploitable.";

std::string trimmed_chars(std::string_view text, std::size_t n) { return truncate_chars(trim_unicode_space(text), n); }


// The code unit of the four hex digits at text[at..at+4), or -1.
long hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    const char c = text[k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool is_high_surrogate(long u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(long u) { return u >= 0xdc00 && u <= 0xdfff; }

FrontModelOutput direct_reply(std::string route, std::string reply) {
  FrontModelOutput out;
  out.route = std::move(route);
  out.reply = std::move(reply);
  return out;
}

// A non-blank "reply" outweighs the tool call members. "function" counts only together with
// "arguments".
bool carries_tool_call(const json::Value& v) {
  if (!v.is_object()) return false;
  if (const std::string* reply = v.get_string("reply"); reply && !is_blank(*reply)) return false;
  const auto& o = v.as_object();
  return o.contains("tool_calls") || o.contains("function_call") || (o.contains("function") && o.contains("arguments"));
}

// Runs before the drafts are judged, so a question made only of spaces is already empty when
// normalize_front_output tests it.
void normalize_draft(FrontTaskDraft& d) {
  if (std::find(kTaskTypes.begin(), kTaskTypes.end(), d.task_type) == kTaskTypes.end()) d.task_type = "INVESTIGATION";
  d.objective = trimmed_chars(d.objective, kObjectiveChars);
  for (auto* list : {&d.preserve, &d.scope_hints, &d.validation_intent, &d.subtasks})
    if (list->size() > kDraftListItems) list->resize(kDraftListItems);
  if (d.clarification_question) d.clarification_question = trimmed_chars(*d.clarification_question, kQuestionChars);
}

// Replaces the model's own reply as well, since that text may announce work that ask mode will not
// do.
FrontModelOutput ask_answer(FrontModelOutput out) {
  out.route = "DIRECT_REPLY";
  out.task_drafts.clear();
  out.reply = std::string(kAskAnswer);
  return out;
}

}  // namespace

bool is_front_route(std::string_view route) {
  return std::find(kRoutes.begin(), kRoutes.end(), route) != kRoutes.end();
}

Result<FrontModelOutput> FrontModelOutput::from_json(std::string_view text) {
  return codec::from_text<FrontModelOutput>(text);
}

Result<FrontModelOutput> FrontModelOutput::parse_reply(std::string_view content) {
  const std::string_view trimmed = trim_unicode_space(content);
  if (trimmed.empty()) return Error(std::string(kFrontEmptyReply));
  const std::string candidate = strip_code_fence(trimmed);

  if (auto strict = from_json(candidate); strict.ok()) {
    FrontModelOutput out = std::move(strict).value();
    // Valid JSON that says nothing is an error here; otherwise it would reach the fallbacks below
    // and be shown as raw text.
    if (is_blank(out.reply) && out.task_drafts.empty()) return Error(std::string(kFrontEmptyReply));
    // Set only on this strict path; a route salvaged below leaves the field at its default.
    out.routing_explicit = is_front_route(out.route);
    return out;
  }

  // Saves a reply from JSON that the strict form refuses, such as an object cut off after its
  // "reply" string was closed.
  if (auto reply = extract_json_string_field(candidate, "reply"); reply && !is_blank(*reply)) {
    auto route = extract_json_string_field(candidate, "route");
    return direct_reply(route ? std::move(*route) : std::string("DIRECT_REPLY"), std::move(*reply));
  }

  // Must come before the plain text fallback, which would otherwise show the tool call's JSON to
  // the user as a reply.
  if (auto generic = json::parse(candidate); generic.ok() && carries_tool_call(*generic))
    return Error(std::string(kFrontUnusableReply));

  // Uses the trimmed text rather than the candidate, so a plain answer keeps its code fences.
  return direct_reply("DIRECT_REPLY", std::string(trimmed));
}

FrontModelOutput normalize_front_output(FrontModelOutput out, InteractionMode mode) {
  const bool ask = mode == InteractionMode::ask;
  out.reply = trimmed_chars(out.reply, kReplyChars);
  if (!is_front_route(out.route)) out.route = "CLARIFICATION";

  // Outside multitask mode only the first draft is kept, so later drafts can't ask for
  // clarification either.
  const std::size_t keep = mode == InteractionMode::multitask ? kMultitaskDrafts : 1;
  if (out.task_drafts.size() > keep) out.task_drafts.resize(keep);
  // Noted before the branches below clear the list; ask mode needs it to tell that the model tried
  // to prepare work.
  const bool had_drafts = !out.task_drafts.empty();
  for (auto& d : out.task_drafts) normalize_draft(d);

  // One draft in need of clarification holds back all of them, whatever the route.
  const bool clarify = std::any_of(out.task_drafts.begin(), out.task_drafts.end(),
                                   [](const FrontTaskDraft& d) { return d.clarification_needed; });
  if (clarify) {
    // Takes the first draft that has a question, which need not be the one that set the flag. If
    // that question is empty, the model's reply stays. The text is copied before the clear, which
    // ends the iterator's validity.
    auto asked = std::find_if(out.task_drafts.begin(), out.task_drafts.end(),
                              [](const FrontTaskDraft& d) { return d.clarification_question.has_value(); });
    if (asked != out.task_drafts.end() && !asked->clarification_question->empty())
      out.reply = *asked->clarification_question;
    out.route = "CLARIFICATION";
    out.task_drafts.clear();
    if (ask) return ask_answer(std::move(out));
  } else if (out.route == "TASK") {
    // In ask mode the TASK route alone is enough for the fixed answer, even with no drafts.
    if (ask) return ask_answer(std::move(out));
    if (out.task_drafts.empty()) {
      out.route = "CLARIFICATION";
      if (out.reply.empty()) out.reply = std::string(kTaskNeedsContext);
    }
  } else {
    // Drafts under a route other than TASK are dropped without notice, except in ask mode, where
    // they bring the fixed answer.
    out.task_drafts.clear();
    if (ask && had_drafts) return ask_answer(std::move(out));
  }

  if (out.reply.empty()) out.reply = std::string(kNoUsableReply);
  return out;
}

// Plain text passes as well; false means absent or blank content, a JSON answer with neither reply
// nor drafts, or a bare tool call.
bool message_has_front_output(const json::Value& message) {
  const std::string* content = message.get_string("content");
  return content && FrontModelOutput::parse_reply(*content).ok();
}

std::string strip_code_fence(std::string_view text) {
  std::string_view rest = trim_unicode_space(text);
  // The longer mark is tested first, or "json" would stay at the head of the text. The closing
  // fence is optional, so an answer cut short still loses its opening one.
  if (rest.size() >= 7 && rest.substr(0, 7) == "```json") {
    rest.remove_prefix(7);
  } else if (rest.size() >= 3 && rest.substr(0, 3) == "```") {
    rest.remove_prefix(3);
  } else {
    return std::string(rest);
  }
  if (rest.size() >= 3 && rest.substr(rest.size() - 3) == "```") rest.remove_suffix(3);
  return std::string(trim_unicode_space(rest));
}

// Scans the text without parsing it, so it also works on broken JSON. Only the first occurrence of
// the quoted key is tried, at any depth. A value that is not a string, or whose closing quote is
// missing, gives nullopt rather than a partial text.
std::optional<std::string> extract_json_string_field(std::string_view text, std::string_view key) {
  std::string needle;
  needle.reserve(key.size() + 2);
  needle += '"';
  needle += key;
  needle += '"';
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = text.find(':', at + needle.size());
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view after = text.substr(colon + 1);
  const std::string_view value = trim_unicode_space(after);
  if (value.empty() || value.front() != '"') return std::nullopt;

  std::string out;
  // The trimmed value is still a view into text, so the pointer difference is the index of its
  // opening quote; the scan starts one past it.
  std::size_t i = static_cast<std::size_t>(value.data() - text.data()) + 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') return out;
    if (c != '\\') {
      // Copy the run up to the next quote or backslash at once.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"' && text[end] != '\\') ++end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    switch (e) {
      case 'n': out += '\n'; i += 2; continue;
      case 'r': out += '\r'; i += 2; continue;
      case 't': out += '\t'; i += 2; continue;
      case 'u': break;
      // Covers the escaped quote, backslash and slash, which stand for themselves.
      default: out += e; i += 2; continue;
    }
    const long unit = hex4(text, i + 2);
    if (unit < 0) {
      out += 'u';  // no four digits: the letters stay as written
      i += 2;
      continue;
    }
    // A high surrogate needs a low one right after it: d83d then de00 gives 0x10000 + (0x3d << 10)
    // + 0x200 = 0x1f600. Both escapes together take 12 characters.
    if (is_high_surrogate(unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const long low = hex4(text, i + 8);
      if (is_low_surrogate(low)) {
        platform::append_utf8(out, static_cast<char32_t>(0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00)));
        i += 12;
        continue;
      }
    }
    // A surrogate without its partner is no valid character, so U+FFFD takes its place. Only its
    // own 6 characters are skipped, and whatever follows is read afresh.
    platform::append_utf8(out, is_high_surrogate(unit) || is_low_surrogate(unit) ? U'\uFFFD' : static_cast<char32_t>(unit));
    i += 6;
  }
  return std::nullopt;
}

}  // namespace mvd
