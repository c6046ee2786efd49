/*
 * Turns a task id into the path of one JSON file and does its reading, saving, deleting and
 * resuming through that path. Listing walks the folder instead, but both routes load through the
 * same file reader. Resuming compares the files the task wrote with the disk and stores the
 * verdict in the record's status, which the listing filters on. User text is a separate way in: a
 * marker line yields a task id, whose checkpoint decides whether a tool action is covered. Nothing
 * is cached between calls.
 */
#include "agent/tasks/task_checkpoints.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "agent/front/task_helpers.hpp"
#include "app/refusal_codes.hpp"
#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"
#include "records/content_hash.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

// Size of one read, 1,048,576 bytes. FNV-1a consumes its input byte by byte, so changing the size
// affects memory and speed but not the hash.
constexpr std::size_t kHashPiece = std::size_t{1} << 20;
constexpr std::string_view kMarker = "MVD-REPRISE:";

Error checkpoint_missing() { return Error(std::string(kCheckpointMissingText), std::string(refusal::kCheckpointMissing)); }

// A conflict still counts as waiting: resume_agent_task does not look at the old status, so the
// task can be tried again once its files match.
bool waits_for_resume(std::string_view status) {
  return status == "interrupted" || status == "resumable" || status == "conflict";
}

// The lines of a text split at "\n", a "\r" before it belonging to the break;
// no empty line after a final "\n".
std::vector<std::string_view> input_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    // "a\r\nb\n" gives "a" and "b". One "\r" is removed per break, so "a\r\r\n" gives "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string task_file_stem(std::string_view id) { return file_safe_task_id(id); }

std::optional<fs::path> task_checkpoint_dir() { return override_path(env::checkpoint_dir); }

std::optional<fs::path> task_checkpoint_path(std::string_view task_id) {
  const std::string stem = task_file_stem(task_id);
  // An empty stem would name a bare ".json" shared by all such ids.
  if (stem.empty()) return std::nullopt;
  auto dir = task_checkpoint_dir();
  if (!dir) return std::nullopt;
  return *dir / (stem + ".json");
}

Result<TaskCheckpoint> read_task_checkpoint_file(const fs::path& file) {
  auto read = platform::read_regular_file(file);
  if (!read || !platform::is_valid_utf8(read->bytes)) return checkpoint_missing();
  return codec::from_text<TaskCheckpoint>(read->bytes);
}

Result<TaskCheckpoint> read_task_checkpoint(std::string_view task_id) {
  auto path = task_checkpoint_path(task_id);
  if (!path) return checkpoint_missing();
  return read_task_checkpoint_file(*path);
}

Result<void> save_task_checkpoint(const TaskCheckpoint& checkpoint) {
  auto path = task_checkpoint_path(checkpoint.task_id);
  if (!path) return {};
  return json_write_atomic(*path, codec::to_pretty(checkpoint));
}

void delete_task_checkpoint(std::string_view task_id) {
  if (auto path = task_checkpoint_path(task_id)) ::unlink(path->c_str());
}

std::vector<AppliedFile> dedupe_applied_files(const std::vector<AppliedFile>& files) {
  std::vector<AppliedFile> out;
  for (const AppliedFile& f : files) {
    bool replaced = false;
    for (AppliedFile& kept : out) {
      // For a(1), b(2), a(3) the result is a(3), b(2). The break is enough because out holds at
      // most one record per path.
      if (kept.path == f.path) {
        kept = f;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(f);
  }
  return out;
}

std::string resumed_task_id(std::string_view user_input) {
  for (std::string_view raw : input_lines(user_input)) {
    const std::string_view line = trim_unicode_space(raw);
    // The match is case-sensitive and made after trimming, so an indented marker counts but one in
    // the middle of a line does not.
    if (line.size() < kMarker.size() || line.substr(0, kMarker.size()) != kMarker) continue;
    const std::string_view task_id = trim_unicode_space(line.substr(kMarker.size()));
    // A marker with nothing after it does not end the search; a later line can still supply the
    // id.
    if (!task_id.empty()) return std::string(task_id);
  }
  return {};
}

bool resume_marker_covers_tool(std::string_view user_input, std::string_view action) {
  const std::string task_id = resumed_task_id(user_input);
  if (task_id.empty()) return false;
  auto checkpoint = read_task_checkpoint(task_id);
  if (!checkpoint || checkpoint->stopped != "generation_timeout") return false;
  for (const std::string& v : checkpoint->validations)
    if (v == action) return true;
  return false;
}

std::optional<TaskCheckpoint> listed_checkpoint_from_entry(const fs::path& entry) {
  auto checkpoint = read_task_checkpoint_file(entry);
  // An entry that does not read or parse is passed over, so one bad file does not hide the rest of
  // the listing.
  if (!checkpoint || !waits_for_resume(checkpoint->status)) return std::nullopt;
  return std::move(checkpoint).value();
}

std::vector<TaskCheckpoint> interrupted_checkpoints(const fs::path& folder) {
  std::vector<TaskCheckpoint> kept;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (!dir) return kept;
  while (const dirent* entry = readdir(dir.get())) {
    // This view points into storage that the next readdir may overwrite, so it must not be kept
    // past this turn of the loop.
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (auto checkpoint = listed_checkpoint_from_entry(folder / std::string(name)))
      kept.push_back(std::move(*checkpoint));
  }
  return kept;
}

std::vector<TaskCheckpoint> interrupted_agent_tasks() {
  auto dir = task_checkpoint_dir();
  if (!dir) return {};
  return interrupted_checkpoints(*dir);
}

std::optional<std::uint64_t> hash_regular_file(const fs::path& path) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would block here, before the type check
  // below could reject it.
  platform::FileHandle fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // The check is made on the open descriptor, not the path, so the file examined is the one that
  // is read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::unique_ptr<char[]> piece(new char[kHashPiece]);
  Fnv1a64 hash;
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.get(), kHashPiece);
    if (n < 0) {
      // A read interrupted by a signal has consumed nothing and is repeated; any other error
      // discards the partial hash.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    hash.update(std::string_view(piece.get(), static_cast<std::size_t>(n)));
  }
  return hash.value();
}

Result<TaskCheckpoint> resume_agent_task(std::string_view task_id) {
  TaskCheckpoint checkpoint = TRY(read_task_checkpoint(task_id));
  // Only the last record of a path describes what the file should hold now. If a file was written
  // with checksum 5 and then 9, checking the first record too would report a conflict on an
  // untouched file.
  std::vector<AppliedFile> folded = dedupe_applied_files(checkpoint.applied_files);
  for (const AppliedFile& f : folded) {
    const std::optional<std::uint64_t> now = hash_regular_file(f.path);
    // FNV-1a over no bytes stays at its offset basis, so that checksum stands for empty content. A
    // path that yields no hash matches only that value.
    const bool matches = now ? *now == f.checksum : f.checksum == kFnv1a64Offset;
    if (!matches) {
      // The first mismatch ends the check. The record is stored with its list as it was loaded;
      // the folded list is kept only on success.
      checkpoint.status = "conflict";
      (void)save_task_checkpoint(checkpoint);
      return Error(std::string(kResumeConflictText));
    }
  }
  checkpoint.applied_files = std::move(folded);
  checkpoint.status = "resumable";
  (void)save_task_checkpoint(checkpoint);
  return checkpoint;
}

}  // namespace mvd
