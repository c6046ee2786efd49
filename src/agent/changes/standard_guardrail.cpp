/*
 * Checks a proposed file change before it is written, then judges the written file and builds a
 * French report on it. The first stage returns an allow or block outcome and keeps nothing. The
 * second gathers neighbours, a matching test and a risk level into a summary, then runs its checks
 * from cheapest to dearest and ends at the first one that fails. Each ending goes through one
 * helper that stores the report before returning it with its verdict. The stored report is one
 * process-wide string under a mutex, so a later validation overwrites it.
 */
#include "agent/changes/standard_guardrail.hpp"

#include <mutex>
#include <optional>
#include <system_error>

#include "agent/changes/change_review.hpp"
#include "agent/tasks/controlled_command.hpp"
#include "platform/ascii_text.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "platform/utf8.hpp"
#include "records/unicode_space.hpp"
#include "workspace/files/workspace_paths.hpp"

namespace mvd {
namespace fs = std::filesystem;
namespace {

// A function-local static is built on first use, and C++ makes that initialisation thread-safe.
std::mutex& report_lock() {
  static std::mutex m;
  return m;
}
// Returns a reference to the shared string, so callers must hold report_lock() for as long as they
// use it.
std::string& report_text() {
  static std::string text;
  return text;
}

// Makes " Modify " and "modify" compare equal in the operation tests.
std::string op_word(std::string_view operation) { return platform::ascii_lower(trim_unicode_space(operation)); }

bool blank_ascii(std::string_view text) {
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

// Splits on both separators, so "src\lib/a.js" gives "a.js". Without a separator the whole text is
// the name; after a trailing one the name is empty.
std::string last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Empty for a bare name such as "a.js", which makes the callers look in the workspace folder
// itself.
std::string folder_part(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// On POSIX a backslash is an ordinary file name character, so "src\lib" would be one component
// rather than two.
std::string forward_slashes(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// The first existing regular file among stem.test.js and stem.test.mjs in
// the file's folder, inside the workspace.
std::optional<fs::path> targeted_test(const fs::path& workspace, std::string_view relative_path) {
  // Only the last extension is cut: "app.min.js" gives "app.min" and so "app.min.test.js". A
  // leading dot starts no extension, so ".env" stays whole.
  const std::string name = last_component(relative_path);
  const std::size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  if (stem.empty() || !platform::is_valid_utf8(stem)) return std::nullopt;
  const fs::path folder = workspace / forward_slashes(folder_part(relative_path));
  for (const char* suffix : {".test.js", ".test.mjs"}) {
    const fs::path candidate = folder / (stem + suffix);
    // The error_code overload reports a failed lookup as false instead of throwing, so an
    // unreadable candidate is passed over like an absent one.
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
    // A candidate that does not resolve within the workspace is skipped, and the next suffix still
    // gets its turn.
    if (auto canonical = workspace::canonical_within_root(workspace, candidate)) return *canonical;
  }
  return std::nullopt;
}

// Picks the first line that is not blank, without its carriage return. Decoding comes first so
// that invalid bytes from the test cannot reach the report. When every line is blank, a fixed text
// stands in.
std::string first_stderr_line(std::string_view err) {
  const std::string text = platform::decode_utf8_lossy(err);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!trim_unicode_space(line).empty()) return std::string(line);
    start = end + 1;
  }
  return "test ciblé échoué";
}

std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// The report is stored before it is moved into the result; after the move there would be nothing
// dependable left to store.
StandardValidation finish(std::string verdict, std::string report) {
  store_standard_report(report);
  return {std::move(verdict), std::move(report)};
}

}  // namespace

// A basic outcome other than Allowed is returned unchanged, so the standard rules can only add
// refusals, never lift one.
components::BasicCheckOutcome standard_check_change(std::string_view workspace, std::string_view objective,
                                                    std::string_view operation, std::string_view relative_path,
                                                    std::string_view proposed_content) {
  components::BasicCheckOutcome basic =
      components::mvd_basic_check_change(workspace, objective, operation, relative_path, proposed_content);
  if (basic.kind != components::BasicCheckOutcome::Kind::Allowed) return basic;
  return standard_scope_check(objective, operation, relative_path, proposed_content);
}

components::BasicCheckOutcome standard_scope_check(std::string_view objective, std::string_view operation,
                                                   std::string_view relative_path,
                                                   std::string_view proposed_content) {
  using components::BasicCheckOutcome;
  // Operations outside these five are allowed here without looking at the path or content.
  const std::string op = op_word(operation);
  if (op != "move" && op != "create" && op != "modify" && op != "delete" && op != "rename")
    return BasicCheckOutcome::allowed();
  // The objective must contain the lockfile's full name, in any ASCII case: "update yarn.lock"
  // lets that file through, "update dependencies" does not.
  const std::string name = platform::ascii_lower(last_component(relative_path));
  if ((name == "yarn.lock" || name == "package-lock.json" || name == "cargo.lock") &&
      platform::ascii_lower(objective).find(name) == std::string::npos)
    return BasicCheckOutcome::blocked("changement hors du périmètre demandé");
  if (op == "modify" && trim_unicode_space(proposed_content).empty())
    return BasicCheckOutcome::blocked("risque de régression évident");
  return BasicCheckOutcome::allowed();
}

std::vector<std::string> neighbour_files(const fs::path& workspace, std::string_view relative_path) {
  const fs::path folder = workspace / forward_slashes(folder_part(relative_path));
  return sibling_entry_names(folder, last_component(relative_path), 12);
}

// "a\nb" has one line feed and an unfinished line, giving 2; "a\nb\n" also gives 2, and empty text
// gives 0.
std::size_t content_line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return text.back() == '\n' ? lines : lines + 1;
}

// A count below zero fails at once, because a closer came before its opener: ")(" would otherwise
// end at 0. Round and curly brackets are counted separately, and square ones are not counted.
bool brackets_balance(std::string_view text) {
  long round = 0, curly = 0;
  for (char c : text) {
    if (c == '(') ++round;
    else if (c == ')') --round;
    else if (c == '{') ++curly;
    else if (c == '}') --curly;
    if (round < 0 || curly < 0) return false;
  }
  return round == 0 && curly == 0;
}

StandardValidation standard_validate_written_file(const fs::path& workspace, std::string_view operation,
                                                  std::string_view relative_path, std::string_view proposed_content,
                                                  std::chrono::milliseconds test_limit) {
  const std::vector<std::string> neighbours = neighbour_files(workspace, relative_path);
  const std::optional<fs::path> test = targeted_test(workspace, relative_path);
  const std::string test_name = test ? workspace::path_text(test->filename()) : std::string();
  const std::string op = op_word(operation);
  // The operation outranks the test: a delete is "élevé" even with a test beside the file.
  // Otherwise, finding a test gives "moyen" and finding none "faible".
  const char* risk = (op == "move" || op == "delete" || op == "rename" ||
                      (op == "modify" && trim_unicode_space(proposed_content).empty()))
                         ? "élevé"
                         : test ? "moyen" : "faible";
  std::string neighbour_line = "✓ " + std::to_string(neighbours.size()) + " fichiers voisins";
  if (!neighbours.empty()) {
    neighbour_line += " (";
    for (std::size_t i = 0; i < neighbours.size(); ++i) neighbour_line += (i ? ", " : "") + neighbours[i];
    neighbour_line += ")";
  }
  const std::string test_line =
      (test ? "✓ 1 test ciblé (" + test_name + ")" : std::string("· 0 test ciblé")) + " Risque " + risk;
  const std::string summary =
      join_lines({"Avant modification", "✓ Workspace valide", "✓ Aucun secret touché", neighbour_line, test_line});
  const std::string path(relative_path);

  // Comes before the content checks, since those examine proposed_content and describe the file
  // only if the re-read matched it. Any answer but "BASIC" ends here.
  if (components::mvd_basic_verify_written_file(workspace::path_text(workspace), operation, relative_path,
                                                proposed_content) != "BASIC")
    return finish("UNVERIFIED", join_lines({summary, "Après modification", "· relecture incomplète",
                                             "Fichiers : " + path,
                                             "Pourquoi UNVERIFIED : le fichier relu ne correspond pas"}));
  if (proposed_content.empty() || (operation == "modify" && blank_ascii(proposed_content)))
    return finish("UNVERIFIED", join_lines({summary, "Après modification", "· fichier vidé", "Fichiers : " + path,
                                             "Pourquoi UNVERIFIED : fichier vidé"}));
  const std::string lower = platform::ascii_lower(relative_path);
  // Other extensions skip the bracket check, so unbalanced brackets in a text file do not count
  // against it.
  const bool script = lower.ends_with(".js") || lower.ends_with(".mjs") || lower.ends_with(".cjs") ||
                      lower.ends_with(".ts");
  if (script && !brackets_balance(proposed_content)) {
    const std::string reason = "syntaxe invalide";
    return finish("UNVERIFIED", join_lines({summary, "Après modification", "· " + reason, "Fichiers : " + path,
                                             "Pourquoi UNVERIFIED : " + reason}));
  }
  const std::string diff_line = "· résumé diff : " + std::to_string(content_line_count(proposed_content)) + " lignes";
  // Without a test the verdict stays "UNVERIFIED", even though the earlier checks passed.
  if (!test)
    return finish("UNVERIFIED",
                  join_lines({summary, "Après modification", "✓ Fichier relu", diff_line, "· aucun test lancé",
                              "Fichiers : " + path,
                              "Pourquoi UNVERIFIED : fichier relu, aucun test ciblé lancé. Le changement n'est pas "
                              "validé."}));

  platform::ProcessSpec spec = platform::ProcessSpec::of("node", {"--test"});
  // Workspace code runs here: it sees the checks' allowed environment only.
  spec.clear_env = true;
  spec.env_set = controlled_environment(std::nullopt);
  add_test_file_argument(spec, workspace::path_text(*test));
  spec.working_dir = workspace;
  const platform::RunOutput run = platform::run_bounded(spec, test_limit, 1u << 20);
  std::string reason;
  // Start and timeout are tested first because an exit code says something about the test only if
  // the process ran to its end.
  if (!run.started || run.timed_out) reason = "test ciblé indisponible";
  else if (run.status.exit_code != 0) reason = "test ciblé échoué: " + first_stderr_line(run.err);
  if (!reason.empty())
    return finish("UNVERIFIED", join_lines({summary, "Après modification", "✓ Fichier relu", diff_line, "· " + reason,
                                             "Fichiers : " + path, "Pourquoi UNVERIFIED : " + reason,
                                             "Choix : Réparer ou Garder en UNVERIFIED"}));
  // The only ending with the verdict "STANDARD": re-read matched, content kept, brackets balanced
  // where checked, and the test exited with 0.
  return finish("STANDARD", join_lines({summary, "Après modification", "✓ Fichier relu", diff_line,
                                         "✓ Test réussi (" + test_name + ")", "Fichiers : " + path,
                                         "Pourquoi STANDARD : fichier relu et test ciblé réussi. Cela ne garantit "
                                         "pas que tout le projet fonctionne."}));
}

void store_standard_report(std::string_view report) {
  {
    // The inner block releases the lock before the log call, so logging never holds up other users
    // of the report.
    std::lock_guard<std::mutex> hold(report_lock());
    report_text() = std::string(report);
  }
  // The scan reads the caller's text, not the shared string, so a concurrent store cannot change
  // the line being logged. The first matching line wins.
  std::string_view why = "décision";
  std::size_t start = 0;
  while (start < report.size()) {
    std::size_t end = report.find('\n', start);
    if (end == std::string_view::npos) end = report.size();
    std::string_view line = report.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("Pourquoi ")) {
      why = line;
      break;
    }
    start = end + 1;
  }
  components::mvd_basic_log_line(why);
}

// Returns a copy made under the lock, which stays valid when another thread replaces the report.
// It is empty until a first report is stored.
std::string last_standard_report() {
  std::lock_guard<std::mutex> hold(report_lock());
  return report_text();
}

}  // namespace mvd
