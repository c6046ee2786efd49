// The argument object of the agent's propose_patch tool: its operations and
// their aliases, what each operation requires, the limits of one call, every
// text a proposal is refused with before its edits are applied, the one-line
// shape description that goes into traces, and the merge of a later call's
// edits into the ones kept from earlier calls. Pure functions: nothing here
// reads a file or keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"

namespace mvd {

inline constexpr std::size_t kMaxPatchEdits = 4;
inline constexpr std::uint64_t kMaxPatchBytes = 49'152;

inline constexpr std::string_view kPatchRejectedPrefix = "Patch proposal rejected:";
inline constexpr std::string_view kPatchFileCountText = "patch file count exceeds the limit";
inline constexpr std::string_view kPatchSizeText = "patch size exceeds the limit";
inline constexpr std::string_view kConflictingEditsText = "conflicting edits";
inline constexpr std::string_view kConflictingOperationText = "conflicting operation";

// The written operation trimmed and ASCII-lower-cased, its alias mapped to
// create, modify, delete, rename or move; any other text is returned as it
// stands (and is not a valid operation).
std::string canonical_patch_operation(std::string_view written);
bool is_patch_operation(std::string_view canonical);

// "Patch proposal rejected:", one "- {problem}" line per problem, the
// allowed operations and "- no files were changed", joined by line feeds.
std::string patch_rejection_text(const std::vector<std::string>& problems);

// The rejection text naming every problem of arguments known to be
// unacceptable ("canonical schema mismatch" when none is found).
std::string check_patch_arguments_schema(const json::Value& arguments);

// Keys, counts and sizes of the arguments instead of their contents, at
// most 700 bytes (then cut on a character boundary and "…" appended).
std::string describe_patch_arguments(const json::Value& arguments);

// The path spelled without its variations: trimmed, "\" as "/", no "." or
// empty components. Merging keys on it, and a conflict check falls back to
// it for a path that does not resolve.
std::string lexical_patch_path(std::string_view path);

// A new object {"edits": [...]}: the previous edits, each new edit replacing
// the first previous one with its lexical path when their operations agree,
// else appended. Never fails; entries are copied as they are.
json::Value merge_patch_edits(const json::Value& previous, const json::Value& next);

// Admission of a call before any edit is applied: the structural check (the
// schema check's text on failure), then the count limit.
std::optional<std::string> admit_patch_arguments(const json::Value& arguments);

// The bytes an edit counts toward the call's size budget: its string
// `content` and every string `old_text` and `new_text` of its
// `replacements`, whatever the operation; saturating.
std::uint64_t patch_edit_size(const json::Value& edit);

// The per-edit part of the admission, fed in edit order: the conflict list
// of (file, operation) pairs and the running size. Files are compared as the
// caller resolved them, byte for byte.
class PatchAdmission {
 public:
  // The edit's conflict check then its size budget; the failure text.
  std::optional<std::string> admit_edit(std::string file, std::string_view operation, std::uint64_t size);
  // A rename or move's resolved destination: refused when any earlier pair
  // names it, else added to the list for the edits that follow.
  std::optional<std::string> admit_destination(std::string destination, std::string_view operation);

 private:
  struct Entry {
    std::string file;
    std::string operation;
  };
  std::vector<Entry> seen_;
  std::uint64_t total_ = 0;
};

}  // namespace mvd
