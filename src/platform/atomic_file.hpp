// Files replaced in one step. A new temporary file beside the target
// ("<name>.<pid>.<counter>.mvd-tmp", created O_EXCL; a name too long for
// that keeps its start and a "~" in its place) is written and flushed,
// then renamed over the target, then the folder is flushed, so that a reader,
// a crash or a power cut sees the old content or the new, never a mixture.
// One process-wide write lock serialises every replace; the temporary-name
// counter is process-wide and moves on once per attempt.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace mvd::platform {

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A whole regular file as read, with the handle it was read through (which
// still names the very file whose bytes these are).
struct ReadFile {
  std::string bytes;
  FileHandle handle;
};

// The size of the file open at `fd`, accepted only as a regular file: a
// folder fails with EISDIR's text, anything else (a pipe, a device) with
// kNotARegularFile.
inline constexpr std::string_view kNotARegularFile = "not a regular file";
Result<std::uint64_t> regular_file_size(int fd);

// The file at `path` opened for reading, accepted as regular_file_size
// accepts it; a pipe at the path never blocks the open.
Result<FileHandle> open_regular_file(const std::filesystem::path& path);

// Reads a whole regular file. Anything else at the path (nothing, a folder,
// a pipe or a device) fails with the system's text; nothing blocks.
Result<ReadFile> read_regular_file(const std::filesystem::path& path);
// The same for a file already open (read from its start).
Result<ReadFile> read_regular_handle(FileHandle fd);

// read_regular_file without following a link at the path's last name: a
// link there fails with ELOOP's text.
Result<ReadFile> read_regular_file_no_link(const std::filesystem::path& path);

// Replaces `target` with `bytes`. The folder and missing folders above it are
// made first (mode 0700). A new file gets mode 0600; a replaced regular file
// keeps its mode. Failures give the system's text, or "atomic replace failed:
// " and the system's text when the final rename fails; no temporary file
// remains after a failure.
Result<void> atomic_replace(const std::filesystem::path& target, std::string_view bytes);

// atomic_replace for the program's own state files: the result is mode 0600
// whatever mode a replaced file had, so a file written wider (by hand, by an
// older version) is narrowed at its next write.
Result<void> atomic_replace_private(const std::filesystem::path& target, std::string_view bytes);

// While one lives on a thread, atomic_replace there still flushes each file
// before its rename but notes the folder instead of flushing it; finish()
// flushes each noted folder once. For a change made of several replaces in
// one folder whose crash safety comes from elsewhere (a journal written and
// flushed before the first of them): at finish() every rename is as durable
// as atomic_replace alone makes it. The destructor flushes what finish() did
// not. Other threads are not affected; batches do not nest.
class FolderFlushBatch {
 public:
  FolderFlushBatch();
  ~FolderFlushBatch();
  FolderFlushBatch(const FolderFlushBatch&) = delete;
  FolderFlushBatch& operator=(const FolderFlushBatch&) = delete;
  // Flushes every noted folder; the first failure's system text.
  Result<void> finish();

 private:
  bool active_ = false;
};

// Flushes `dir`, so that the names made in it last; inside a batch the
// folder is noted for finish() instead. The system's text on failure.
Result<void> flush_folder(const std::filesystem::path& dir);

// Replaces `target` with `bytes` in one rename like atomic_replace, with the
// same modes and failure texts, but flushes neither the file nor the folder
// and does not wait for the write lock: for files whose loss in a crash
// costs nothing, such as logs that only their next write reads. A reader
// still sees the old content or the new.
Result<void> replace_unflushed(const std::filesystem::path& target, std::string_view bytes);

// atomic_replace_private in two steps, for a change that must write its new
// bytes before it moves anything else: write() makes and flushes the
// temporary file beside the target (a full disk fails here, with nothing
// else touched), commit() renames it over the target and flushes the
// folder. Dropped without commit(), the temporary file goes.
class StagedReplace {
 public:
  static Result<StagedReplace> write(const std::filesystem::path& target, std::string_view bytes);
  StagedReplace(StagedReplace&& other) noexcept;
  StagedReplace& operator=(StagedReplace&&) = delete;
  StagedReplace(const StagedReplace&) = delete;
  ~StagedReplace();
  Result<void> commit();

 private:
  StagedReplace(std::filesystem::path target, std::filesystem::path tmp)
      : target_(std::move(target)), tmp_(std::move(tmp)) {}
  std::filesystem::path target_, tmp_;
};

// Replaces `target` with the bytes of the regular file open in `source`,
// from its start to its end, exactly as atomic_replace writes (temporary
// file, flushed, renamed, the folder flushed; the same modes and failure
// texts). The bytes are copied inside the system where the file systems
// allow it, without passing through this process. With `flush_folder`
// false the caller flushes the folder (flush_folder below) before anything
// relies on the new name: several copies into one folder then share one
// folder flush.
Result<void> atomic_copy_replace(const FileHandle& source, const std::filesystem::path& target,
                                 bool flush_folder = true);

// Replaces the entry `name` of the open folder `folder` with `bytes`, like
// atomic_replace but without naming the folder by its path again: the
// temporary file is made in that folder (O_EXCL), flushed, renamed over
// `name`, and the folder flushed. A replaced regular file keeps its mode and,
// where the system permits, its owner and group; a new one gets mode 0600.
// `name` is one entry name, never a path.
Result<void> atomic_replace_at(const FileHandle& folder, std::string_view name, std::string_view bytes);

// Makes `target` a second name of the regular file open in `source`, moved
// into place in one step like atomic_replace, without writing its data again.
// Meant for files that are never changed in place. Fails where the file
// system has no hard links, when `source` lies on another one or has lost
// its last name meanwhile; callers then write a copy of the bytes. The folder is not flushed here: the next atomic_replace in
// the same folder makes the rename durable.
Result<void> atomic_link_replace(const FileHandle& source, const std::filesystem::path& target);

// Renames `from` over `to` in one step, under the same lock and with the
// same failure text as atomic_replace; the folder is not flushed here either.
Result<void> atomic_move(const std::filesystem::path& from, const std::filesystem::path& to);

// The temporary path of `target` for counter value `counter` in this process.
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::uint64_t counter);
// The counter value that the next attempt will take.
std::uint64_t atomic_temp_counter_peek();
// How many flushes to disk (files and folders) this module has made.
std::uint64_t atomic_sync_count();

}  // namespace mvd::platform
