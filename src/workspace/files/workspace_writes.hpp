// Writing inside a workspace through one open handle of its root folder.
// Every name is resolved from that handle with RESOLVE_BENEATH, so no link,
// ".." or rename elsewhere in the tree can make a write land outside the
// workspace. Where openat2 is refused (a kernel before 5.6, a container's
// filter) the same rules hold by a walk one name at a time: links inside
// are followed while they stay beneath, an absolute link or one climbing
// out is refused, and a link of /proc is never followed. Paths are the normalised relative forms ("src/a.txt") that the
// workspace readers return; a component holding "\" is refused, so no such
// name is ever made.
//
// A file is never written in place: its new bytes go to a temporary file
// beside it (created O_EXCL with the mode it is to have), flushed, then
// renamed onto the name and the folder flushed. A replace re-reads the name
// just before the rename and gives up when it no longer holds what the
// caller expects; a create and a rename never replace what is there
// (RENAME_NOREPLACE). A failed write leaves its target as it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/result.hpp"

namespace mvd::workspace {

inline constexpr std::string_view kBeforeHashMismatch = "before hash does not match";
inline constexpr std::string_view kDestinationExists = "CONFLICT destination exists";

struct EntryInfo {
  mode_t mode = 0;  // st_mode of the entry itself (links not followed)
};

class WorkspaceDir {
  struct Parent {
    platform::FileHandle folder;
    std::string name;
  };

 public:
  // A temporary file written and flushing beside its target, not yet moved
  // onto it. Writing several first and moving them after lets their flushes
  // to disk overlap.
  struct PreparedTemp {
    Parent parent;
    std::string temp;
    platform::FileHandle file;
  };

  // `root` is the canonical workspace folder.
  static Result<WorkspaceDir> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }

  // The entry at `relative`, of any kind, links not followed; none when
  // nothing is there (a missing folder on the way included).
  Result<std::optional<EntryInfo>> entry(std::string_view relative) const;
  // The whole bytes of the regular file at `relative` (not through a final
  // link); none when nothing is there.
  Result<std::optional<std::string>> read_file(std::string_view relative) const;

  // Makes the missing folders above `relative`, adding each one made to
  // `made` (outermost first).
  Result<void> make_parents(std::string_view relative, std::vector<std::string>* made = nullptr) const;
  // Removes those of `folders` that are empty, innermost first.
  void remove_folders_if_empty(const std::vector<std::string>& folders) const;

  // Writes `bytes` under `temp_name` beside `relative` (with exactly `mode`
  // when given) and starts its flush.
  Result<PreparedTemp> prepare_temp(std::string_view relative, std::string_view bytes, std::optional<mode_t> mode,
                                    std::string_view temp_name) const;
  // Ends the flush and renames the temporary file onto its target: over it
  // (after the same check as replace_file), or never over an entry.
  Result<void> commit_replace(PreparedTemp& prepared, std::optional<std::optional<std::uint64_t>> expected_hash,
                              std::string_view relative) const;
  Result<void> commit_create(PreparedTemp& prepared, std::string_view relative) const;
  // Removes a temporary file that will not be committed.
  void discard(PreparedTemp& prepared) const;

  // Writes `bytes` under `temp_name` beside `relative` and renames it onto
  // `relative`. With `expected_hash`, the name must still hold bytes of that
  // content hash (or be absent when the optional inside is none) just before
  // the rename; otherwise kBeforeHashMismatch and nothing is replaced.
  Result<void> replace_file(std::string_view relative, std::string_view bytes, mode_t mode,
                            std::string_view temp_name,
                            std::optional<std::optional<std::uint64_t>> expected_hash) const;
  // The same, but the final rename never replaces an entry: kDestinationExists.
  Result<void> create_file(std::string_view relative, std::string_view bytes, std::optional<mode_t> mode,
                           std::string_view temp_name) const;
  // Renames without replacing: kDestinationExists when `to` is taken.
  Result<void> rename_noreplace(std::string_view from, std::string_view to) const;
  // Removes a file (not a folder); the system's text on failure.
  Result<void> remove_file(std::string_view relative) const;
  // Removes `name` in the folder of `relative` when it is there; never fails.
  void remove_temp(std::string_view relative, std::string_view temp_name) const;
  // Sets the file's modification time `seconds` ahead of now; ignores failure.
  void push_mtime(std::string_view relative, int seconds) const;

  // While deferred, the folders that renames changed are flushed only by
  // flush_folders, once each, instead of after every rename.
  void defer_folder_flush(bool deferred) const { defer_flush_ = deferred; }
  Result<void> flush_folders() const;

 private:
  Result<Parent> parent_of(std::string_view relative) const;
  void flush_folder(const Parent& parent, std::string_view relative) const;

  std::filesystem::path root_;
  platform::FileHandle handle_;
  mutable bool defer_flush_ = false;
  mutable std::vector<std::string> unflushed_;  // relative paths whose folder waits
};

// The temporary name used beside `relative` for one write: hidden, tied to
// this process and `token`, never a name a user would pick.
std::string write_temp_name(std::string_view relative, std::string_view token);
// Whether `name` is one write_temp_name gives for `relative` with a token of
// the applies' own form: digits "-" digits, then "r" for a rollback's.
bool is_write_temp_name(std::string_view relative, std::string_view name);

}  // namespace mvd::workspace
