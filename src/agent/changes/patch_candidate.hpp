// The agent's patch proposal: propose_patch reads the files a proposal's
// edits address, applies the edits to their texts in memory and returns a
// PatchCandidate (texts, hashes, line diffs), or one refusal text: the
// admission texts of patch_arguments, an edit error (one-line JSON telling
// the model what to send next) or a workspace service's own text. Nothing
// here writes to disk or keeps state between calls. Also the steps that turn
// a candidate into the file changes of a change set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/change_set.hpp"
#include "records/json/value.hpp"
#include "records/review_line.hpp"

namespace mvd {

// One proposed file of a candidate.
struct CandidateFile {
  OptionalHash before_hash;  // of the bytes read; none for a create
  std::string relative_path;
  std::string operation;    // canonical: create, modify, delete, rename, move
  std::string destination;  // resolved; empty unless rename or move
  std::string proposed_content;  // for a delete, the text it had
  std::string rationale;
  std::string diff;
  std::vector<ReviewLine> lines;  // the changed lines with two lines of context
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;

  friend bool operator==(const CandidateFile&, const CandidateFile&) = default;
};

// What one processed edit leaves at its path, in edit order.
struct CandidateFileState {
  static constexpr std::uint8_t kCreated = 0;
  static constexpr std::uint8_t kChanged = 1;  // modify, rename, move
  static constexpr std::uint8_t kDeleted = 2;

  std::string path;  // the file's relative_path
  OptionalHash before_hash;
  OptionalHash after_hash;  // none for a deleted file
  std::uint8_t kind = kCreated;

  friend bool operator==(const CandidateFileState&, const CandidateFileState&) = default;
};

// The result of one successful propose_patch call: nothing of it is on disk.
struct PatchCandidate {
  static constexpr std::string_view kAgent = "mvd-native";
  static constexpr std::string_view kNote = "in-memory candidate; disk was not written";

  std::string request_id;
  std::string task_id;
  std::string workspace;
  std::string agent;
  std::vector<CandidateFileState> file_states;  // one per edit, in edit order
  std::string note;
  std::vector<CandidateFile> files;  // one per edit, in edit order

  friend bool operator==(const PatchCandidate&, const PatchCandidate&) = default;
};

inline constexpr std::uint64_t kMaxModifiedFileBytes = 1'048'576;
inline constexpr std::size_t kMaxReplacements = 8;
inline constexpr std::size_t kMaxLcsCells = 40'000;
inline constexpr std::size_t kMaxDiffTextLines = 160;

// The candidate of one call, or its refusal text. `workspace`, `request_id`
// and `task_id` are copied into the candidate.
Result<PatchCandidate> propose_patch(std::string_view workspace, std::string_view request_id,
                                     std::string_view task_id, const json::Value& arguments);

// What a task keeps of its proposals: the edits not yet applied and their
// candidate.
struct PatchProposal {
  json::Value arguments;
  PatchCandidate candidate;
};

inline constexpr std::string_view kUnmergedProposalPrefix =
    "The earlier proposal is kept unchanged; these edits were not merged with it: ";

// The patch step of a task: the new arguments alone (their refusal is the
// call's), then merged into `kept` (the edits of earlier calls not yet
// applied, none after an application). When the merged run fails, the
// refusal says so and the caller keeps what it had: a proposal sent over
// several calls never silently loses its earlier files.
Result<PatchProposal> propose_merged_patch(std::string_view workspace, std::string_view request_id,
                                           std::string_view task_id, const json::Value* kept,
                                           const json::Value& arguments);

// The edit error's message for EDIT_NOT_FOUND, EDIT_AMBIGUOUS, EDIT_OVERLAP
// and UNSUPPORTED_ENCODING; the replacements message for any other code.
std::string edit_error_message(std::string_view code);

// A create's path refusal: one coded "target_exists" becomes the
// FILE_ALREADY_EXISTS edit error naming `path` (the edit's trimmed path);
// any other refusal's text is returned unchanged.
std::string map_create_path_error(const Error& failure, std::string_view path);

// The units of a text, each one character, except that a carriage return
// followed by a line feed is one unit. Held as one character per unit (the
// pair folded into its line feed), so that units compare as the matching
// wants (a lone line feed equals a pair) with a plain byte search, plus the
// way back to the text's bytes: a bit per folded character marking the
// folded pairs, and the count of pairs before each 64-character block.
struct TextUnits {
  std::string folded;
  std::vector<std::uint64_t> pair_marks;
  std::vector<std::uint32_t> pairs_before;

  // The byte offset in the text of the unit at `folded` index i (or of the
  // text's end for i == folded.size()).
  std::size_t byte_offset(std::size_t i) const;
};
TextUnits text_units(std::string_view text);

// The line diff of one file: the kept lines (changes with two lines of
// context around each), and the added and removed lines of the whole
// difference (longest common subsequence up to kMaxLcsCells line pairs,
// line by line beyond).
struct LineDiff {
  std::vector<ReviewLine> lines;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
};
LineDiff line_diff(std::string_view before, std::string_view after);

// "--- a/{path}", "+++ b/{path}", then "no textual change" or the first
// kMaxDiffTextLines kept lines with their prefix; each line ends in a line feed.
std::string diff_text(std::string_view path, const std::vector<ReviewLine>& lines);

// The lines a diff compares, as views of `text`: collect_line_views without
// the empty piece after a final line feed; no lines for an empty text.
std::vector<std::string_view> split_diff_lines(std::string_view text);

// The first occurrence of `fragment` in `text` at or after `from`; linear
// time (glibc's two-way memmem).
std::optional<std::size_t> next_fragment_match(std::string_view text, std::string_view fragment, std::size_t from);

// The text between line feeds (and after the last one), each without its
// trailing carriage returns; empty pieces kept. The views form names the
// pieces where they stand in `text`.
std::vector<std::string> collect_line_texts(std::string_view text);
std::vector<std::string_view> collect_line_views(std::string_view text);

// The lines whose flag is set, in order (one flag per line). A template so
// that the diff can filter its lines before they are copied out.
template <class Line>
std::vector<Line> keep_marked_lines(const std::vector<Line>& lines, const std::vector<bool>& keep) {
  std::vector<Line> kept;
  const std::size_t n = lines.size() < keep.size() ? lines.size() : keep.size();
  for (std::size_t i = 0; i < n; ++i)
    if (keep[i]) kept.push_back(lines[i]);
  return kept;
}

// One "retained" file change per candidate file, in order; the after hash is
// that of the first file state whose path is byte-equal to the file's.
std::vector<TaskFileChange> file_changes_from_candidate(const std::vector<CandidateFile>& files,
                                                        const PatchCandidate& candidate);

// An independent copy of a set's file changes (review lines included).
std::vector<TaskFileChange> clone_task_file_changes(const std::vector<TaskFileChange>& files);

// The keys of a JSON object in the order the object keeps them (byte order).
std::vector<std::string> json_object_keys(const json::Object& object);

// The refusal of one edit of a proposal, as compact JSON with its keys in
// alphabetical order: {"code":…,"message":…,"path":…,"replacement":N|null}.
std::string patch_edit_error_json(std::string_view code, std::string_view path,
                                  std::optional<std::size_t> replacement, std::string_view message);

}  // namespace mvd
