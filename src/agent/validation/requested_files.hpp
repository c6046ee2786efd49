// The lists behind the check that a change request is done: which named
// files the request asks to change, which it only mentions, protects or
// declares applied, which new files a change sentence asks for, and which
// changes were undone. Built from the request matchers, the files the
// request names in the workspace and a few looks at the workspace folder;
// nothing here writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/changes/patch_candidate.hpp"
#include "agent/tools/request_text.hpp"
#include "records/change_set.hpp"
#include "records/codec/function_ref.hpp"

namespace mvd {

// Most directory entries one tree search reads before it gives up.
inline constexpr std::size_t kNewFileSearchEntries = 400;

struct MarkedRequest {
  std::vector<std::string> sentences;  // cut at line feeds, "!", "." and "?", untrimmed
  std::vector<std::string> markers;    // "__mvd_file_<i>__", one per named path
};

// The request with every mention of a named path (and, where it is unique,
// of its bare file name at a name boundary) replaced by the path's marker.
MarkedRequest mark_file_mentions(std::string_view request, const std::vector<std::string>& named);

struct PendingChanges {
  std::vector<std::string> pending;      // asked to change, not in the candidate
  std::vector<std::string> unaccounted;  // named, neither asked, protected, context, changed nor justified
  friend bool operator==(const PendingChanges&, const PendingChanges&) = default;
};
PendingChanges pending_requested_changes(std::string_view workspace, std::string_view request,
                                         const std::optional<PatchCandidate>& candidate, std::string_view answer);

// Paths, in order and once each, that change sentences name as files to
// create: neither existing at that path nor found elsewhere in the tree.
std::vector<std::string> new_files_named_for_change(std::string_view workspace, std::string_view request);

std::vector<std::string> paths_not_already_applied(std::string_view request, const std::vector<std::string>& paths);

// The request's changes still open: pending_requested_changes, its pending
// list joined by each new file named for change that is not in it yet and
// that `skip` does not excuse; then both lists without the files the
// request says are applied already and without `handled` (those the task's
// applied sets hold).
PendingChanges open_requested_changes(std::string_view workspace, std::string_view request,
                                      const std::optional<PatchCandidate>& candidate, std::string_view answer,
                                      const std::vector<std::string>& handled,
                                      FunctionRef<bool(const std::string&)> skip);

// Over the applied sets, the files reverted or discarded since; "\" as "/".
std::vector<std::string> reverted_or_discarded_paths(const std::vector<TaskChangeSet>& change_sets);
// Over the applied sets, every file they hold, written, undone or withdrawn
// (a rename's or move's destination too): none is left to change; "\" as "/".
std::vector<std::string> applied_set_paths(const std::vector<TaskChangeSet>& change_sets);
// The paths of the candidate's file states, "\" as "/", duplicates kept.
std::vector<std::string> candidate_state_paths(const std::optional<PatchCandidate>& candidate);

}  // namespace mvd
