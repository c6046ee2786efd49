// What the user's request asks and forbids, read from its wording with fixed
// French and English phrase lists: whether files may change, whether it asks
// to change or create files, run tests, follow a procedure, act in the
// browser, report displayed text; whether it is a bare delegation or a
// weather question. One matcher reads the model's answer instead. Pure;
// "contains" is a plain substring search on the normalised UTF-8 bytes.
//
// Normalisations, each matcher applying its own in its own order: lower (full
// Unicode lower case, unicode_lower), fold (fold_french_accents, which leaves
// upper-case accented letters alone, so fold-then-lower keeps « CRÉE »
// accented) and quote (’ read as ').
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mvd {

// ’ (U+2019) as '.
std::string ascii_apostrophes(std::string_view text);

// Pieces ended by a line feed, "!", "?" or a "." that is not followed by a
// letter or digit ("main.rs" and "3.5" stay whole); each trimmed, empties
// dropped.
std::vector<std::string> split_sentences(std::string_view text);

bool asks_to_modify(std::string_view text);
// Also reads ’ as ', so « N’écris pas » forbids like « N'écris pas ».
bool says_not_to_modify(std::string_view text);
// One clause (cut at line feeds, "!", ".", ";", "?") is only a "modify no
// file" phrase, optionally followed by "for now"-like words.
bool forbids_file_changes(std::string_view request);
// One sentence asks for a run, names "test" and is not negated (negations
// read with ’ as ').
bool asks_to_run_tests(std::string_view request);
bool asks_for_change_or_procedure(std::string_view request);
bool is_do_what_is_needed(std::string_view request);
bool is_weather_question(std::string_view request);
bool wants_displayed_text(std::string_view request);
bool asks_browser_action(std::string_view request);
bool states_required_value(std::string_view request);
bool has_authorized_remaining_step(std::string_view text);
// A piece of the answer names the file (masked as "__mvd_named_file__") and
// says it needs no change.
bool says_no_change_needed(std::string_view path, std::string_view answer);
// A change verb stands within the 48 bytes before the first occurrence of
// `name` in the sentence (both lower-cased).
bool modify_verb_before(std::string_view sentence, std::string_view name);

}  // namespace mvd
