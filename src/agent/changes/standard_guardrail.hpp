// The standard guardrail: around every file an application writes in the
// "standard" mode, a scope check before anything is written (lockfiles the
// objective does not name, a modify that empties a file) and, after the
// writes, a validation report in French: neighbours, the targeted test
// beside the file (run with `node --test`), the risk, the re-read, a bracket
// check, and the verdict "STANDARD" only when that test passed.
//
// The test runs with standard input on /dev/null, the workspace as its
// folder, in its own process group, and is killed with its group after 60
// seconds. Each call returns its own report; the process-wide store of the
// latest report is only for whoever asks for it afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "components/basic_guardrail.hpp"

namespace mvd {

inline constexpr std::chrono::milliseconds kTargetedTestLimit{60'000};

// The basic check first, then the standard rules.
components::BasicCheckOutcome standard_check_change(std::string_view workspace, std::string_view objective,
                                                    std::string_view operation, std::string_view relative_path,
                                                    std::string_view proposed_content);
// The standard rules alone (after the basic check allowed).
components::BasicCheckOutcome standard_scope_check(std::string_view objective, std::string_view operation,
                                       std::string_view relative_path, std::string_view proposed_content);

struct StandardValidation {
  std::string verdict;  // "STANDARD" or "UNVERIFIED"
  std::string report;
};

// Validates one written file (the basic guardrail re-reads it first);
// stores the report as well.
StandardValidation standard_validate_written_file(const std::filesystem::path& workspace, std::string_view operation,
                                                  std::string_view relative_path, std::string_view proposed_content,
                                                  std::chrono::milliseconds test_limit = kTargetedTestLimit);

// At most 12 names of the file's folder, the file itself left out.
std::vector<std::string> neighbour_files(const std::filesystem::path& workspace, std::string_view relative_path);

// Lines of text (a final line feed starts no further line).
std::size_t content_line_count(std::string_view text);
// Whether the brackets of a script balance, strings and comments not read.
bool brackets_balance(std::string_view text);

// Replaces the stored report and gives its "Pourquoi " line (or
// "décision") to the basic guardrail's log.
void store_standard_report(std::string_view report);
std::string last_standard_report();

}  // namespace mvd
