// What the start has to tell the user, such as a recovery it refused to
// carry out or a model the preload did not bring back: each text goes to
// the error stream at once and is kept for the page, which asks for the
// list once it has loaded and again while the preload runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mvd {

void report_start_notice(std::string text);
std::vector<std::string> start_notices();
// Forgets every notice: for tests, whose one process runs many starts, so
// that each test's start says only its own.
void clear_start_notices_for_tests();

// Names for a notice, joined by ", ".
std::string notice_list(const std::vector<std::string>& names);

// A journal the start found and left as it is, said with its path: `what`
// is the catalog key of what the journal is of ("start.journal.restore", …),
// `why` one of the refusals of platform::read_own_file, else the system's
// text of a failed read.
void report_journal_left(std::string_view what, const std::filesystem::path& journal, std::string_view why);

}  // namespace mvd
