/*
 * Judges a proposed file change from text inputs, and later compares the disk with what was
 * proposed. Both steps share the path resolution and the operation spelling, so they agree on
 * which file and which operation are meant. The check stops at the first rule that fails and
 * considers confirmation last. Task contexts and recent log lines are process-wide state, each
 * behind its own mutex and handed out as copies.
 */
#include "components/basic_guardrail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>

#include "app/refusal_codes.hpp"
#include "components/guardrail_words.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd::components {
namespace {

constexpr std::string_view kBlockedSecret = "BLOCKED : fichier secret ou zone sensible";
constexpr std::string_view kBlockedDanger = "BLOCKED : opération dangereuse";
constexpr std::string_view kBlockedIntent = "BLOCKED : action incohérente avec la tâche";
constexpr std::string_view kBlockedUnknownOperation = "BLOCKED : opération inconnue";

// Matched as substrings of the lowercased objective. A read-only word blocks a change unless a
// writing word is present too.
constexpr std::string_view kReadOnlyWords[] = {"lire", "inspect", "liste", "status"};
// Matching is byte for byte, so accented and plain spellings are both listed.
constexpr std::string_view kWritingWords[] = {"écris", "ecris", "crée",   "cree",   "modifie",
                                              "ajoute", "supprime", "write", "create", "modify"};
constexpr std::string_view kOperations[] = {"create", "modify", "delete", "rename", "move"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (contains(text, w)) return true;
  return false;
}

// " Delete " becomes "delete". The check and the later verification both use this form, so they
// cannot read one operation differently.
std::string normalized_operation(std::string_view operation) {
  return platform::ascii_lower(trim_unicode_space(operation));
}

Error outside() { return fail(std::string(kBasicOutsideWorkspace)); }

// realpath fails when a component does not exist, so callers pass a path already found on disk.
std::optional<std::string> canonical(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

bool exists_following_links(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Component by component: "/a/bc" is not inside "/a/b".
bool within(std::string_view path, std::string_view root) {
  // The general test below would refuse "/etc" under "/", because the character after the root is
  // 'e' and not a slash.
  if (root == "/") return !path.empty() && path.front() == '/';
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  // Equality counts as inside: for a new file directly in the workspace, the nearest existing
  // ancestor is the root itself.
  return path.size() == root.size() || path[root.size()] == '/';
}

// Hold this lock for every use of task_contexts(), including the use of an iterator into it.
std::mutex& task_contexts_lock() {
  static std::mutex m;
  return m;
}
// std::less<> lets find take a string_view without building a std::string key.
std::map<std::string, BasicTaskContext, std::less<>>& task_contexts() {
  static std::map<std::string, BasicTaskContext, std::less<>> contexts;
  return contexts;
}

std::mutex& events_lock() {
  static std::mutex m;
  return m;
}
std::deque<std::string>& events() {
  static std::deque<std::string> lines;
  return lines;
}

}  // namespace

BasicGuardContext::BasicGuardContext(std::string mode, std::string objective)
    : mode_(std::move(mode)), objective_(std::move(objective)) {}

// Grants do not add up: two calls before a take still allow one change.
void BasicGuardContext::grant_confirmation() {
  std::lock_guard lock(grant_lock_);
  grant_ = true;
}

// Reading and clearing happen under one lock, so two threads cannot both take the same grant.
bool BasicGuardContext::take_confirmation() {
  std::lock_guard lock(grant_lock_);
  return std::exchange(grant_, false);
}

// A second call for the same task id replaces the earlier mode and objective.
void mvd_basic_set_task_context(std::string_view task_id, std::string_view mode, std::string_view objective) {
  std::lock_guard lock(task_contexts_lock());
  task_contexts().insert_or_assign(std::string(task_id), BasicTaskContext{std::string(mode), std::string(objective)});
}

std::optional<BasicTaskContext> mvd_basic_task_context(std::string_view task_id) {
  std::lock_guard lock(task_contexts_lock());
  const auto it = task_contexts().find(task_id);
  if (it == task_contexts().end()) return std::nullopt;
  // Returned by value, so the caller's context stays valid after another thread replaces or clears
  // the entry.
  return it->second;
}

void mvd_basic_clear_task_context(std::string_view task_id) {
  std::lock_guard lock(task_contexts_lock());
  // An unknown id is ignored, so clearing twice does no harm.
  if (const auto it = task_contexts().find(task_id); it != task_contexts().end()) task_contexts().erase(it);
}

Result<std::string> mvd_basic_resolve_in_workspace(std::string_view workspace_root, std::string_view relative_path) {
  std::string rel(trim_unicode_space(relative_path));
  if (rel.empty()) return outside();
  // Must run before the checks below: "a\..\b" becomes "a/../b", and its ".." piece is then
  // refused.
  for (char& c : rel)
    if (c == '\\') c = '/';
  // A zero byte would end the path early once it is passed as a C string, so the file opened would
  // differ from the one checked.
  if (rel.front() == '/' || contains(rel, ":") || contains(rel, std::string_view("\0", 1))) return outside();
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string_view piece = std::string_view(rel).substr(start, slash == std::string::npos ? rel.npos : slash - start);
    // For "a/" the last round starts at the end of the text and yields an empty piece, as the
    // middle of "a//b" does.
    if (piece.empty() || piece == "." || piece == "..") return outside();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string root(workspace_root);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // An empty root would turn "x.txt" into "/x.txt", a path from the filesystem root.
  if (root.empty()) return outside();
  const std::string joined = root + "/" + rel;

  // A file to be created has no real path yet, so the nearest existing ancestor is judged instead.
  // With "/ws/new/a.txt" and no "new" directory, the probe climbs through "/ws/new" to "/ws".
  std::filesystem::path probe(joined);
  while (!exists_following_links(probe.string())) {
    if (!probe.has_parent_path() || probe.parent_path() == probe) return outside();
    probe = probe.parent_path();
  }
  const auto canonical_existing = canonical(probe.string());
  // The root is resolved as well, since a workspace reached through a link would otherwise never
  // match its own files.
  const auto canonical_root = canonical(root);
  if (!canonical_existing || !canonical_root) return outside();
  if (!within(*canonical_existing, *canonical_root)) return outside();
  return joined;
}

// Order matters: every blocking rule comes before the confirmation answer, so the user is not
// asked to confirm a change that would be refused anyway.
BasicCheckOutcome mvd_basic_check_change(std::string_view workspace_root, std::string_view objective,
                                         std::string_view operation, std::string_view path,
                                         std::string_view new_content) {
  using O = BasicCheckOutcome;
  const std::string op = normalized_operation(operation);
  bool known = false;
  for (std::string_view k : kOperations) known = known || op == k;
  // An operation this guardrail cannot judge is never waved through.
  if (!known) return O::blocked(std::string(kBlockedUnknownOperation));

  // Only success or failure is used here; the secret and command tests below receive the path as
  // the caller gave it.
  if (auto resolved = mvd_basic_resolve_in_workspace(workspace_root, path); !resolved)
    return O::blocked("BLOCKED : " + resolved.message(), refusal::kEscapesWorkspace);

  if (names_secret_file(path) || holds_secret_value(path, new_content))
    return O::blocked(std::string(kBlockedSecret), refusal::kGuardrailSecret);
  if (holds_destructive_command(path, new_content))
    return O::blocked(std::string(kBlockedDanger), refusal::kGuardrailDangerous);

  const std::string goal = platform::ascii_lower(trim_unicode_space(objective));
  if (goal.empty()) return O::blocked(std::string(kBlockedIntent), refusal::kGuardrailOffTask);
  // "lire notes" is blocked, while "inspect and modify notes" passes. The apply objective
  // "applique la proposition" holds no word of either list and passes too.
  if (contains_any(goal, kReadOnlyWords) && !contains_any(goal, kWritingWords))
    return O::blocked(std::string(kBlockedIntent), refusal::kGuardrailOffTask);

  const std::size_t cut = path.find_last_of("/\\");
  // Either separator ends the directory part, so "docs\Notes.txt" gives "notes.txt".
  const std::string name = platform::ascii_lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  const bool names_file_change = op == "create" || op == "modify" || op == "delete";
  // A dot in the objective is taken as a sign that it names a file. With "modifie notes.txt", a
  // change to "docs/Notes.txt" passes and one to "src/other.txt" is blocked. Rename and move skip
  // this test.
  if (names_file_change && contains(goal, ".") && !name.empty() && !contains(goal, name))
    return O::blocked(std::string(kBlockedIntent), refusal::kGuardrailOffTask);

  if (op == "delete" || op == "rename" || op == "move")
    return O::confirmation_required(std::string(kBasicConfirmationMessage));
  return O::allowed();
}

std::string mvd_basic_verify_written_file(std::string_view workspace_root, std::string_view operation,
                                          std::string_view relative_path, std::string_view proposed_content) {
  const std::string verified = "BASIC";
  const std::string unverified = "UNVERIFIED";
  const auto resolved = mvd_basic_resolve_in_workspace(workspace_root, relative_path);
  if (!resolved) return unverified;
  const std::string op = normalized_operation(operation);
  if (op == "delete") return exists_following_links(*resolved) ? unverified : verified;
  if (op != "create" && op != "modify") return unverified;

  // O_NOFOLLOW makes the open fail when the last component is a link, which leaves the file
  // unverified.
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unverified;
  struct stat st {};
  // Checked on the open descriptor, so the type and size belong to the same file that is read
  // below. A size mismatch avoids the read.
  bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<std::uint64_t>(st.st_size) == proposed_content.size();
  if (same) {
    std::string content(proposed_content.size() + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Zero means end of file, the normal way out: for 5 proposed bytes the buffer holds 6, one
        // read gets 5 and the next returns 0. A negative result is a read error.
        same = n == 0;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // One byte more than proposed was asked for, so a file that grew since the stat is caught.
    same = same && got == proposed_content.size() && std::string_view(content.data(), got) == proposed_content;
  }
  ::close(fd);
  return same ? verified : unverified;
}

// The count, the re-read line and the file list come from the arguments; the other lines are fixed
// text.
std::string mvd_basic_report_text(const std::vector<std::string>& paths, std::string_view verdict) {
  std::string joined;
  for (const auto& p : paths) joined += (joined.empty() ? "" : ", ") + p;
  std::string out = "Avant modification\n✓ Workspace valide\n✓ 0 hors workspace\n✓ 0 action sensible\n· ";
  out += std::to_string(paths.size()) + " fichier(s)\nAprès modification\n";
  out += verdict == "BASIC" ? "✓ Fichier relu" : "· relecture incomplète";
  out += "\nFichiers : " + (paths.empty() ? std::string("aucun") : joined);
  return out;
}

void mvd_basic_log_line(std::string_view line) {
  const std::string_view trimmed = trim_unicode_space(line);
  if (trimmed.empty()) return;
  std::lock_guard lock(events_lock());
  events().emplace_back(trimmed);
  while (events().size() > kBasicRecentEvents) events().pop_front();
}

// Oldest first, as a copy made under the lock.
std::vector<std::string> mvd_basic_recent_events() {
  std::lock_guard lock(events_lock());
  return {events().begin(), events().end()};
}

}  // namespace mvd::components
