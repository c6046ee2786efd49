// Whether a package the agent installed ends up used by the project, from
// the local install, at the installed version. A bounded walk collects the
// project's source files (depth 3, 80 files, 80,000 characters each, the
// heavy folders skipped, links leading out of the workspace neither entered
// nor read); plain substring searches on ASCII-lower-cased copies then judge
// the manifest's declaration, the sources' references and any copy loaded
// from a public CDN. Crates are judged by Cargo.toml's dependency tables and
// the `use`, `::` and `extern crate` forms of ".rs" files.
//
// The end-of-task check sends the agent back once for a repair of a usage
// failure and ends the task with its code when it remains.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mvd {

inline constexpr int kUsageWalkDepth = 3;
inline constexpr std::size_t kUsageWalkFiles = 80;
inline constexpr std::size_t kUsageFileChars = 80000;

inline constexpr std::string_view kUsageSkippedNames[] = {".git", "dist", "target", "node_modules"};
inline constexpr std::string_view kUsageSourceExtensions[] = {"js",  "ts",  "rs",  "htm", "mjs", "cjs",
                                                              "tsx", "jsx", "css", "vue", "html"};
// Checked in this order; a file is judged by the first one it holds.
inline constexpr std::string_view kDependencyCdnHosts[] = {"cdn.jsdelivr.net", "unpkg.com", "esm.sh",
                                                           "cdn.skypack.dev", "cdnjs.cloudflare.com"};

inline constexpr std::string_view kUsageUsed = "USED";
inline constexpr std::string_view kUsagePendingSource = "PENDING_SOURCE";
inline constexpr std::string_view kUsageRepair = "repair";

struct DependencySource {
  std::string relative_path;  // "/" as separator
  std::string content;        // at most 80,000 characters
};

// Appends the source files of `folder` (at `depth` below the root) to
// `out`; the inspection starts at the root with depth 0.
void collect_dependency_sources(const std::filesystem::path& root, const std::filesystem::path& folder,
                                std::vector<DependencySource>& out, int depth);

// "USED", "PENDING_SOURCE" or a usage failure code. `workspace` is the
// canonical workspace folder; `ecosystem` "cargo" judges a crate, anything
// else an npm package. Never fails: unreadable files count as absent.
std::string inspect_dependency_usage(const std::filesystem::path& workspace, std::string_view package,
                                     std::string_view expected_version, std::string_view ecosystem = "npm");

// Exactly the four usage failure codes, byte for byte.
bool is_dependency_usage_failure(std::string_view code);

// The end-of-task check of one run. Runs only for an end state that is
// empty, "completed" or "candidate", and only on the request's journal of
// an "INSTALLED" record of this task. A usage failure answers "repair" the
// first time (and sets `repair_asked`), its code after that; every other
// case, a load or workspace failure included, answers nothing.
std::optional<std::string> installed_dependency_effect(std::string_view request_id, std::string_view task_id,
                                                       std::string_view workspace, std::string_view end_state,
                                                       bool& repair_asked);

// The two messages of a dependency-usage repair request: the instruction
// for the package of the request's journal (the word "package" and no
// version when there is none), and the user's request as it was.
struct DependencyRepairPrompt {
  std::string system;
  std::string user;
};
DependencyRepairPrompt dependency_repair_prompt(std::string_view request_id, std::string_view user_input);

}  // namespace mvd
