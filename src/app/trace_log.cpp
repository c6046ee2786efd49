/*
 * Checks a trace step against its fixed list, builds one line and appends it to a log of bounded
 * size. Both public appends end in append_line, which finds the file and hands cap_and_append over
 * as the rule for making room. The ask detail first goes through a filter, a secret mask and a
 * cut, in that order. No state is kept here between calls.
 */
#include "app/trace_log.hpp"


#include <algorithm>
#include <array>
#include <limits>

#include "app/data_dir.hpp"
#include "app/save_failure.hpp"
#include "platform/ascii_text.hpp"
#include "platform/private_files.hpp"

namespace mvd {

namespace {

// The count in the type must match the names: a larger one compiles and leaves empty entries at
// the end, and `listed` would then accept an empty step.
constexpr std::array<std::string_view, 19> kCloseSteps = {
    "close-received", "close-before-history-ready", "close-allowed", "close-prevented",
    "close-concurrent-ignored", "close-handler-error", "listener-register-failed", "save-ok",
    "save-error", "save-timeout", "stash-ok", "stash-error", "stash-timeout", "banner-shown",
    "choice-stay", "choice-leave", "choice-export", "destroy-requested", "destroy-failed",
};

constexpr std::array<std::string_view, 7> kAskSteps = {
    "question-received", "route", "model", "display", "tool-call", "agent-started", "agent-skipped",
};

constexpr std::string_view kMasked = "redacted";

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& steps, std::string_view step) {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

// Line breaks and the colon are not in the set, which is what keeps a detail on one line.
bool is_trace_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == '/' || c == '=' || c == '\\' || c == '_';
}


// A prefix counts only with at least nine characters after it: with "sk-" the word needs 12
// characters, so a short word that merely begins that way is kept.
bool starts_with_any(std::string_view word, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view p : prefixes)
    if (word.size() > p.size() + 8 && word.substr(0, p.size()) == p) return true;
  return false;
}

// Names under which a value is a credential ("api_key=...", "token=...").
bool names_a_secret(std::string_view name) {
  // Compares the end of the name in lower case, so "API_KEY" matches through "key".
  const std::string n = platform::ascii_lower(name);
  for (std::string_view w : {"key", "token", "secret", "password", "passwd", "pwd", "auth", "authorization",
                             "bearer", "credential", "credentials"})
    if (n.size() >= w.size() && n.compare(n.size() - w.size(), w.size(), w) == 0) return true;
  return false;
}

// Provider key formats, and long runs of letters and digits alone, which is
// what generated tokens look like (names and paths carry separators).
bool looks_like_secret(std::string_view word) {
  if (starts_with_any(word, {"sk-", "sk_", "hf_", "ghp_", "gho_", "ghu_", "ghs_", "ghr_", "github_pat_", "glpat-",
                             "xoxb-", "xoxp-", "xapp-", "AKIA", "ASIA", "AIza"}))
    return true;
  if (word.size() < 32) return false;
  bool letter = false, digit = false;
  for (char c : word) {
    if (c >= '0' && c <= '9') digit = true;
    else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letter = true;
    else return false;
  }
  // Both kinds are required, so a long plain word or a long number is not taken for a token.
  return letter && digit;
}

// Splits at single spaces and puts each space back, so runs of spaces survive as empty words. An
// empty word leaves the flag as it was, and the value is still masked after two spaces.
std::string mask_secrets(std::string_view text) {
  std::string out;
  bool previous_names_secret = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    std::string kept(word);
    std::size_t eq = word.find('=');
    if (previous_names_secret && !word.empty()) {
      kept = kMasked;
    } else if (eq != std::string_view::npos && eq + 1 < word.size() &&
               (names_a_secret(word.substr(0, eq)) || looks_like_secret(word.substr(eq + 1)))) {
      kept = std::string(word.substr(0, eq + 1)) + std::string(kMasked);
    } else if (looks_like_secret(word)) {
      kept = kMasked;
    }
    // "Bearer <token>", "password <value>": the next word is the value.
    if (!word.empty()) {
      const std::string l = platform::ascii_lower(word);
      // Taken from the original word, even when that word was itself masked: "Authorization Bearer
      // abc" gives "Authorization redacted redacted", because "Bearer" still announces the word
      // after it.
      previous_names_secret = eq == std::string_view::npos &&
                              (l == "bearer" || l == "authorization" || l == "password" || l == "token");
    }
    out += kept;
    if (end == text.size()) break;
    out += ' ';
    start = end + 1;
  }
  return out;
}

constexpr StateFileKind kCloseTraceKind{"le journal de fermeture", "Le journal de fermeture"};
constexpr StateFileKind kAskTraceKind{"le journal des questions", "Le journal des questions"};

// The log cut to its newest half, starting at a line, when the next line
// would take it past the cap; then the line.
std::string cap_and_append(std::string text, std::string_view line) {
  // With 1,048,570 bytes kept and a 20-byte line, the cap of 1,048,576 is passed and the cut
  // starts at 524,282, then moves on to the next line start. If no newline follows, all the old
  // text goes.
  if (text.size() + line.size() > kTraceLogCap) {
    std::size_t keep_from = text.size() > kTraceLogCap / 2 ? text.size() - kTraceLogCap / 2 : 0;
    if (keep_from > 0 && text[keep_from - 1] != '\n') {
      const std::size_t next = text.find('\n', keep_from);
      keep_from = next == std::string::npos ? text.size() : next + 1;
    }
    text.erase(0, keep_from);
  }
  text += line;
  return text;
}

Result<void> append_line(std::string_view item, std::string_view unavailable, const StateFileKind& kind,
                         const std::string& line) {
  auto path = app_data_path(item);
  // The reason the path was not found is replaced by the caller's fixed text; only a failed write
  // is worded with the file's name.
  if (!path) return fail(std::string(unavailable));
  if (auto appended = platform::append_bounded_log(*path, line, cap_and_append); !appended)
    return save_failure(appended.error(), kind, *path);
  return {};
}

}  // namespace

std::string truncate_chars(std::string_view text, std::size_t n) {
  // Counts lead bytes and takes their continuation bytes along: "éa" cut to 1 gives the two bytes
  // of "é".
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    // Continuation bytes belong to the character before them.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string keep_trace_chars(std::string_view text, std::size_t n) {
  std::string out;
  for (char c : text) {
    if (out.size() >= n) break;
    if (is_trace_char(c)) out.push_back(c);
  }
  return out;
}

// Filtering first also drops the colon, so "token: abc" reaches the mask as "token abc" and its
// value is recognised. The last call only shortens, as the mask's own word is made of trace
// characters.
std::string ask_trace_detail(std::string_view detail) {
  // Masking looks at whole words, so it runs before the cut to 120.
  std::string kept = keep_trace_chars(detail, std::numeric_limits<std::size_t>::max());
  return keep_trace_chars(mask_secrets(kept), kAskTraceDetailChars);
}

Result<void> close_trace_append(std::string_view step, std::uint64_t elapsed_ms) {
  if (!listed(kCloseSteps, step)) return fail("unknown close trace step");
  return append_line("close-trace.log", "close trace root is unavailable", kCloseTraceKind,
                     std::to_string(elapsed_ms) + " " + std::string(step) + "\n");
}

Result<void> ask_trace_append(std::string_view step, std::string_view detail) {
  if (!listed(kAskSteps, step)) return fail("unknown ask trace step");
  std::string line = std::string(step) + " " + ask_trace_detail(detail) + "\n";
  return append_line("ask-trace.log", "ask trace root is unavailable", kAskTraceKind, line);
}

}  // namespace mvd
