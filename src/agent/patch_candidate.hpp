// The agent's patch proposal as it is kept in memory (PatchCandidate), and
// the steps that turn it into the file changes of a change set: line texts,
// the review lines kept near a change, the file changes themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/change_set.hpp"
#include "records/json/value.hpp"
#include "records/review_line.hpp"

namespace mvd {

// One proposed file of a candidate.
struct CandidateFile {
  OptionalHash base_hash;  // none for a file that did not exist
  std::string path;
  std::string operation;
  std::string destination;
  std::string proposed_content;
  std::string rationale;
  std::string diff_text;
  std::vector<ReviewLine> review_lines;  // the kept lines
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;
};

// The state of the path of one processed edit, in edit order.
struct CandidatePathState {
  OptionalHash base_hash;
  OptionalHash after_hash;  // none for a path being removed
  std::string path;
  std::string state;
};

struct PatchCandidate {
  std::string request_id;
  std::string task_id;
  std::string workspace;
  std::vector<CandidatePathState> path_states;
  std::optional<std::vector<CandidateFile>> files;  // none: never produced files
};

// The text between line feeds (and after the last one), each without its
// trailing carriage returns; empty pieces kept.
std::vector<std::string> collect_line_texts(std::string_view text);

// The lines whose flag is set, in order (one flag per line).
std::vector<ReviewLine> keep_marked_lines(const std::vector<ReviewLine>& lines, const std::vector<bool>& keep);

// One "retained" file change per candidate file, in order; the after hash is
// that of the first path state whose path is byte-equal to the file's.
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
