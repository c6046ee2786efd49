// The program's own files stay the user's own: folders are made 0700 and
// files 0600, whoever writes them. Folders come from make_private_folders;
// state files from atomic_replace (atomic_file); logs from append_bounded_log,
// which rewrites the whole log in one atomic step, so that a log is never
// truncated in place and never grows past its owner's cut.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/result.hpp"

namespace mvd::platform {

// Makes `folder` and every missing folder above it, each with mode 0700
// whatever the umask. Folders that exist are left as they are; something
// else than a folder on the way fails with the system's text.
Result<void> make_private_folders(const std::filesystem::path& folder);
// The same in std::filesystem's form: `ec` is set on failure, cleared else.
void make_private_folders(const std::filesystem::path& folder, std::error_code& ec);

// A folder whose files others write (a web view's storage): made like
// make_private_folders, then it and every folder below it narrowed to 0700
// and every file to 0600 (links neither followed nor changed), and each
// folder given a default ACL of the owner alone, so that what any process
// makes there later is 0600 or 0700 whatever its umask. Where the file
// system has no ACLs the modes are narrowed all the same.
Result<void> make_private_tree(const std::filesystem::path& folder);

// The user's temporary folder: $XDG_RUNTIME_DIR, else $TMPDIR, else /tmp
// (a value that is not an absolute path counts as unset).
std::filesystem::path user_temp_base();

// A per-user folder in a temporary base that others may write to: made 0700
// when missing, then accepted only as a real folder (no link), owned by the
// user, without group or other rights; otherwise a failure. The handle is
// the folder opened once checked, so files go in that very folder.
struct OwnFolder {
  std::filesystem::path path;
  FileHandle handle;
  // The folder named through its handle (/proc/self/fd/N), so that
  // path-based helpers act on that very folder while the handle lives.
  std::filesystem::path at() const;
};
Result<OwnFolder> open_own_temp_folder(const std::filesystem::path& base, std::string_view name);

// One entry of a folder reached from `root` without following a link on
// the way: the folder that holds it, open, and the entry's name. `root` is
// opened as it is named (the place the user chose); every folder below it
// is opened with O_NOFOLLOW. `file` must lie beneath `root` by its text,
// with no "." or ".." name, else the failure's text is kNotBeneath; a
// folder on the way that is a link fails with kLinkOnTheWay. The entry itself may be
// anything or nothing: `is_link` tells a link there. `path()` names the
// entry through the open folder (/proc/self/fd), so that path-based
// helpers act on that very folder while the handle lives.
inline constexpr std::string_view kNotBeneath = "not beneath its folder";
inline constexpr std::string_view kLinkOnTheWay = "link on the way";
struct FolderEntry {
  FileHandle folder;
  std::string name;
  std::filesystem::path path() const;
  bool is_link() const;
  bool exists() const;
  // The entry opened for reading, never through a link; a pipe never blocks.
  Result<FileHandle> open_regular() const;
  // The entry removed (a link is removed itself); already gone counts as done.
  Result<void> remove() const;
};
Result<FolderEntry> open_entry_beneath(const std::filesystem::path& root, const std::filesystem::path& file);

// The folder that `names` lead to from the open folder `at`, each name
// opened with O_NOFOLLOW, so no link on the way is followed (errno ELOOP
// or ENOTDIR); a name that is empty, "." or ".." or holds a "/" fails with
// EXDEV. One name at a time rather than openat2: a seccomp filter that
// answers EPERM for a system call it does not know (containers) would
// otherwise refuse every walk. No names give a copy of `at`. Invalid on a
// failure, errno set.
FileHandle open_folder_beneath(int at, const std::vector<std::string>& names);

// The names in the open folder `folder` but "." and "..", read through a
// fresh opening of it (the handle's own offset is left alone); none when it
// cannot be read.
std::vector<std::string> folder_entry_names(const FileHandle& folder);

// As open_folder_beneath, and every name that is missing on the way is made
// (mode 0700 whatever the umask) before it is opened.
FileHandle make_folder_beneath(int at, const std::vector<std::string>& names);

// The folder `folder` reached from `root` as open_entry_beneath reaches an
// entry: `root` opened as named, every folder below it with O_NOFOLLOW (a
// link there fails with kLinkOnTheWay), missing ones made 0700 when `make`.
// `folder` equal to `root` gives `root` itself.
Result<OwnFolder> open_folder_under(const std::filesystem::path& root, const std::filesystem::path& folder, bool make);

// A file the program acts on at its start (a journal): read only when it is
// a regular file of this user that neither group nor others may write. The
// entry is opened without following a link and without blocking (a pipe
// there is refused, never waited on). Failures: kLinkAtEntry, kNotARegularFile,
// kNotOwnFile, or the system's text (ENOENT's when nothing is there).
inline constexpr std::string_view kLinkAtEntry = "a link in the file's place";
inline constexpr std::string_view kNotOwnFile = "not the user's own file, or writable by others";
Result<ReadFile> read_own_file(const FolderEntry& entry);

// The log's next whole text from its current text (empty when the file does
// not exist) and the line that goes in; this is where the owner cuts it.
using LogCut = std::function<std::string(std::string current, std::string_view line)>;

// Adds `line` to the log at `path`: reads the current text, hands it and the
// line to `cut`, and replaces the file with the result in one atomic step,
// mode 0600 (a log found with wider rights is narrowed). Folders above are
// made private first. One process-wide lock orders every log write.
// `unflushed`, for a log that nothing but its next write reads: nothing is
// flushed to disk (replace_unflushed), and when the new text is the old one
// with more at its end, only that end is written onto the file read (the
// same bytes; a reader may see a line half written).
enum class LogFlush { flushed, unflushed };
Result<void> append_bounded_log(const std::filesystem::path& path, std::string_view line, const LogCut& cut,
                                LogFlush flush = LogFlush::flushed);

}  // namespace mvd::platform
