// The small text and path routines the agent's intent logic shares: the
// Unicode character classes it tests, the raw cut of a masked request at its
// sentence marks, the file placeholders that hide names before that cut, the
// "files already applied" line of a resumed task, and the path-list filters
// built on one file-matching rule. All pure; inputs are UTF-8.
//
// The French accent folding these rules use is `fold_french_accents`
// (records/unicode_case.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json/value.hpp"

namespace mvd {

// --- characters ---------------------------------------------------------------

// The Alphabetic property.
bool is_unicode_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_unicode_numeric(char32_t c);
inline bool is_unicode_alphanumeric(char32_t c) { return is_unicode_alphabetic(c) || is_unicode_numeric(c); }

// Decodes the scalar value at `at` and moves `at` past it. A byte that does
// not start a valid sequence is returned as U+FFFD and skipped alone.
char32_t next_scalar(std::string_view text, std::size_t& at);

// --- text routines ------------------------------------------------------------

// Every "\" as "/"; nothing else changes.
std::string slash_normalized(std::string_view text);

// The longest leading run of letters, digits, "-" and "_".
std::string folder_name_token(std::string_view text);
// The letters and digits of the text, in order.
std::string alphanumeric_chars(std::string_view text);

// The raw pieces between line feeds, ".", "!" and "?": separators dropped,
// nothing trimmed, empty pieces kept (also the last one after a final mark).
// Meant for text whose file names are already masked; the sentence splitter
// of the request matchers is `split_sentences`.
std::vector<std::string> split_at_sentence_marks(std::string_view text);

// "__mvd_file_0__", "__mvd_file_1__", ... one per path.
std::vector<std::string> file_placeholders(const std::vector<std::string>& paths);
// Indices of the paths, longest (in bytes) first; equal lengths keep order.
std::vector<std::size_t> longest_path_order(const std::vector<std::string>& paths);

// The items of the lines "Fichiers déjà appliqués :" (or unaccented) of a
// resume request, in text order, duplicates kept, blanks and "aucun" left out.
std::vector<std::string> applied_files_from_text(std::string_view text);
// The same list under the name the requested-file checks use.
inline std::vector<std::string> already_applied_files(std::string_view text) { return applied_files_from_text(text); }

// --- the file-matching rule -----------------------------------------------------

// True when a candidate, slashes normalised, holds a "/" and equals the whole
// normalised path, or holds none and equals the path's last component.
bool path_matches_any(std::string_view path, const std::vector<std::string>& candidates);

// --- path-list filters (each keeps the order of `a`) ----------------------------

// Entries of `a` byte-equal to no entry of `b`.
std::vector<std::string> strings_not_in(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Entries of `a` in neither `b` nor `c` that read_waived_for_file does not
// waive (called with the request, the entry, `read_outputs` and `follows_procedure`).
std::vector<std::string> unread_named_paths(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                            const std::vector<std::string>& c, std::string_view request,
                                            const std::vector<std::string>& read_outputs, bool follows_procedure);

// Entries of `a` in none of the four lists for which says_no_change_needed
// does not hold with `text`.
std::vector<std::string> paths_still_to_change(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                               const std::vector<std::string>& c, const std::vector<std::string>& d,
                                               const std::vector<std::string>& e, std::string_view text);

// Entries of `a` that path_matches_any(entry, b) does not hold for.
std::vector<std::string> paths_not_named_in(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Entries of `a` that, read as candidates, name none of the paths of `b`.
std::vector<std::string> names_not_matching_paths(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Entries of `a` that name one of `b` and are named by no entry of `c`.
std::vector<std::string> matching_paths_not_in(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                               const std::vector<std::string>& c);

// The entries of `a` that contain `needle`, as references into `a`.
std::vector<std::reference_wrapper<const std::string>> strings_containing(const std::vector<std::string>& a,
                                                                          std::string_view needle);

// Keeps, in place, the records whose path (slash-normalised) is byte-equal
// to one of `edited`.
template <class Record, class PathOf>
void retain_edited_paths(std::vector<Record>& records, const std::vector<std::string>& edited, PathOf path_of) {
  std::erase_if(records, [&](const Record& r) {
    const std::string path = slash_normalized(path_of(r));
    for (const std::string& e : edited)
      if (e == path) return false;
    return true;
  });
}

// The first four distinct non-empty strings of a FILE_NOT_INSPECTED "paths"
// array; other values are skipped.
std::vector<std::string> first_distinct_paths(const json::Value& paths);

}  // namespace mvd
