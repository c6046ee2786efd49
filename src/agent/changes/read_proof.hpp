// Read proofs: what lets the agent change a file or answer about it only
// after it has read it.
//
// - The workspace walk and the path rules that say whether a text names a
//   file inside the workspace.
// - SHA-256 digests of workspace files and the read note ("sha256=<hex>")
//   that every read carries, and the tests that a file counts as read.
// - The files a request names and the verdict on whether one must be read
//   first; the guard on patch proposals; the refusal of reads that only
//   already-read text asks for, or that the request forbids.
//
// Everything is stateless and works on the file system at the time of the
// call. Every file reached as "root joined with a path" is resolved beneath
// the root's canonical path: a path that leaves the workspace through a link
// counts as absent. Files are opened only when they are regular (never a
// FIFO or a device), and digests are streamed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/tasks/tool_trace.hpp"
#include "records/json/value.hpp"
#include "records/prior_read.hpp"

namespace mvd {

// --- the workspace walk --------------------------------------------------------

// Calls `visit` with the relative path ("/" between components, invalid UTF-8
// replaced by U+FFFD) of every regular file below `root`, in the order the
// system lists directories, depth first. Directories are walked down to depth
// 6 (a path has at most seven components); entries named ".git", "dist",
// "target" or "node_modules" are skipped. A link is followed only when its
// target resolves inside the root, and a directory already on the current
// path is not entered again. Nothing is reported on errors.
void walk_workspace_files(std::string_view root, const std::function<void(const std::string&)>& visit);

// Every walked file, longest path (in bytes) first; equal lengths keep walk order.
std::vector<std::string> list_workspace_files(std::string_view root);

// The walked files whose last component equals `name`, in walk order.
std::vector<std::string> find_files_by_name(std::string_view root, std::string_view name);

// --- path rules ------------------------------------------------------------------

// True for texts that leave the workspace: a leading "/" or "\", a drive
// prefix ("C:"), or a ".." component. A text holding "://" is a URL: false.
bool is_outside_reference(std::string_view text);

// Trimmed, "\" turned into "/", leading "./" removed again and again.
std::string normalize_reference_path(std::string_view text);

// True when `text` holds `path` written with slashes or with backslashes
// (plain substring tests). False for an empty path.
bool text_mentions_path(std::string_view text, std::string_view path);

// --- digests and read notes ---------------------------------------------------------

// A file reached beneath a workspace root: `relative` is joined to `root`.
struct WorkspaceFilePath {
  std::string root;
  std::string relative;
  friend bool operator==(const WorkspaceFilePath&, const WorkspaceFilePath&) = default;
};

// SHA-256 of a regular file's content as 64 lower-case hex digits, read in
// 64 KiB pieces; none when it is not a regular file or cannot be read.
std::optional<std::string> sha256_of_file(const std::string& path);
// The same for a file beneath a workspace root; none when the path leaves it.
std::optional<std::string> sha256_of_file(const WorkspaceFilePath& file);

// The file a read_file or read_range call names: its "path" string, trimmed,
// "\" turned into "/", joined to `root` as given. None for a missing or
// blank path and for an outside reference.
std::optional<WorkspaceFilePath> resolve_tool_path_argument(std::string_view root, const json::Value& arguments);

// The note of a read: the fallback unchanged when the read failed, else
// "sha256=" and the file's digest, or "sha256=unread" when there is none.
std::string read_digest_label(bool read_succeeded, std::string_view fallback,
                              const std::optional<WorkspaceFilePath>& file);

// The digest a read note carries (up to a newline, space or ";"); none for
// "sha256=unread", an empty value or a note of another kind.
std::optional<std::string> digest_of_note(std::string_view note);

// True when `trace` is a read_file or read_range call with a "sha256=" note
// whose "path" argument (trimmed, "\" as "/") is `path`. The status is not
// looked at.
bool trace_proves_read(const ToolTrace& trace, std::string_view path);

// True when a trace proves the read, or a prior read of the same path holds
// the digest the file has now.
bool read_already_proven(std::string_view root, std::string_view path, const std::vector<ToolTrace>& traces,
                         const std::vector<PriorRead>& prior_reads);

// --- files named in a request ---------------------------------------------------------

// The candidate path tokens of a text: quoted segments first, then words;
// punctuation trimmed; kept at 3 to 180 bytes and without "://".
std::vector<std::string> reference_tokens(std::string_view text);

struct FileReference {
  enum class Kind : std::uint8_t { Found, Missing, Outside };
  Kind kind = Kind::Found;
  std::string path;  // empty for Outside
  friend bool operator==(const FileReference&, const FileReference&) = default;
};

// The files that `texts` name below `root`, in order and without duplicates.
std::vector<FileReference> lookup_file_references(std::string_view root, const std::vector<std::string>& texts);

// The relative paths of the existing files that `text` names; empty when the
// root is not a directory.
std::vector<std::string> files_named_in_request(std::string_view root, std::string_view text);

struct ReadRequirement {
  enum class Kind : std::uint8_t { NotRequired, ReadFirst, Unresolved, OutsideWorkspace };
  Kind kind = Kind::NotRequired;
  std::string path;  // the file to read, for ReadFirst
  friend bool operator==(const ReadRequirement&, const ReadRequirement&) = default;
};

// Whether a request may be answered as it is: a named file that must be read
// first, a named path that cannot be found, or a reference outside the
// workspace. Earlier "user" turns count only when the request names nothing.
ReadRequirement read_requirement_for_request(std::string_view root, std::string_view request,
                                             const std::vector<AgentConversationTurn>& conversation,
                                             const std::vector<ToolTrace>& traces,
                                             const std::vector<PriorRead>& prior_reads);

// --- the patch guard ---------------------------------------------------------------

inline constexpr std::string_view kFileNotInspectedMessage =
    "Call read_file on each listed existing file, then call propose_patch again. The proposal was not recorded.";
inline constexpr std::string_view kFileChangedSinceReadMessage =
    "The file changed after it was read. Call read_file again, then call propose_patch again. The proposal was not "
    "recorded.";
inline constexpr std::string_view kEditNotFoundMessage =
    "old_text was not in the text shown for this file. Read that region with read_file or read_range, then call "
    "propose_patch again. Nothing was written.";

// {"code":…,"message":…,"paths":[…]}, compact.
std::string read_proof_error_json(std::string_view code, const std::vector<std::string>& paths,
                                  std::string_view message);

// None when a propose_patch call may go on; otherwise the refusal the model
// receives: FILE_NOT_INSPECTED (an existing file changed without a read),
// FILE_CHANGED_SINCE_READ (its digest differs from the read's) or
// EDIT_NOT_FOUND (an old_text that no read of this version showed).
std::optional<std::string> check_patch_read_proofs(std::string_view root, const json::Value& arguments,
                                                   const std::vector<ToolTrace>& traces);

// --- the read refusal ---------------------------------------------------------------

// True when a read of `path` is to be refused: the request forbids it in the
// sentence that names it, or only text already read (`read_outputs`) asks
// for it with an instruction verb. `follows_procedure` is the caller's test
// that the request asks to follow a procedure or make a change.
bool read_waived_for_file(std::string_view request, std::string_view path, const std::vector<std::string>& read_outputs,
                          bool follows_procedure);

// True when a sentence of some output that holds `file_name` also holds an
// instruction verb ("lis ", "read ", "ignore ", ...), after folding and
// lower-casing.
bool named_with_instruction_verb(const std::vector<std::string>& read_outputs, std::string_view file_name);

}  // namespace mvd
