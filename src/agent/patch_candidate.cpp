/*
 * Turns an in-memory patch proposal into the records of a change set, with small helpers for
 * splitting text, filtering review lines and reporting a refused edit. The functions share no
 * state and return fresh values, so a caller can alter a result without touching the proposal.
 */
#include "agent/patch_candidate.hpp"

#include <algorithm>

#include "records/json/writer.hpp"

namespace mvd {

std::vector<std::string> collect_line_texts(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    // "a\r\nb\n" gives "a", "b" and "", and an empty text gives one empty piece, so the result is
    // never empty.
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    pieces.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::vector<ReviewLine> keep_marked_lines(const std::vector<ReviewLine>& lines, const std::vector<bool>& keep) {
  std::vector<ReviewLine> kept;
  // Should the two lengths differ, the extra lines or flags are ignored instead of being read out
  // of range.
  const std::size_t n = std::min(lines.size(), keep.size());
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) kept.push_back(lines[i]);
  return kept;
}

std::vector<TaskFileChange> file_changes_from_candidate(const std::vector<CandidateFile>& files,
                                                        const PatchCandidate& candidate) {
  std::vector<TaskFileChange> changes;
  changes.reserve(files.size());
  for (const CandidateFile& f : files) {
    TaskFileChange c;
    c.relative_path = f.path;
    c.operation = f.operation;
    c.destination = f.destination;
    c.before_hash = f.base_hash;
    // A path can have several states, since there is one per processed edit; the break makes the
    // first one count. Without a match the after hash keeps its default.
    for (const CandidatePathState& s : candidate.path_states) {
      if (s.path == f.path) {
        c.after_hash = s.after_hash;
        break;
      }
    }
    c.additions = f.additions;
    c.deletions = f.deletions;
    c.diff = f.diff_text;
    c.lines = f.review_lines;
    c.disposition = "retained";
    c.proposed_content = f.proposed_content;
    changes.push_back(std::move(c));
  }
  return changes;
}

std::vector<TaskFileChange> clone_task_file_changes(const std::vector<TaskFileChange>& files) { return files; }

std::vector<std::string> json_object_keys(const json::Object& object) {
  std::vector<std::string> keys;
  keys.reserve(object.size());
  for (const auto& member : object) keys.push_back(member.key);
  return keys;
}

std::string patch_edit_error_json(std::string_view code, std::string_view path,
                                  std::optional<std::size_t> replacement, std::string_view message) {
  json::Object out;
  out.set("code", json::Value(code));
  out.set("message", json::Value(message));
  out.set("path", json::Value(path));
  // An absent index is written as null, while index 0 is written as the number 0, so the two stay
  // distinct.
  out.set("replacement", replacement ? json::Value(static_cast<unsigned long long>(*replacement)) : json::Value());
  return json::to_compact(json::Value(std::move(out)));
}

}  // namespace mvd
