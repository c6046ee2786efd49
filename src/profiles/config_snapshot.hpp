// Configuration snapshots: the exact bytes of a few configuration files and
// of their backup generations, kept in memory before a change that writes
// several of them and written back when that change fails. The snapshot is
// also journalled to the data folder before the first write, so that a
// change cut short by the end of the process is undone at the next start.
// `PresetChangeGuard` makes the preset and role changes run one at a time.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

// One file as it was: its bytes, or none when it did not exist.
struct FileSnapshot {
  std::string path;
  std::optional<std::string> bytes;
  friend bool operator==(const FileSnapshot&, const FileSnapshot&) = default;
};
using ConfigSnapshot = std::vector<FileSnapshot>;

// Each path, then its ".bak", ".bak.2" and ".bak.3"; only a missing file is
// absent, any other read error is "Sauvegarde impossible pour <path> : <why>".
Result<ConfigSnapshot> snapshot_files(const std::vector<std::filesystem::path>& paths);

// Puts one entry back: the bytes through an atomic replace, or the file
// deleted when it was absent (already gone counts as done). A failure reads
// "<path> : <why>".
Result<void> restore_file_snapshot(const FileSnapshot& entry);

// Every entry is tried; the failures, in order, joined by " ; ".
Result<void> restore_snapshot(const ConfigSnapshot& snapshot);
std::string join_restore_failures(const std::vector<std::string>& failures);

// Test seam: what restore_file_snapshot writes the bytes with (an empty
// function puts back the atomic replace).
using SnapshotWriter = std::function<Result<void>(const std::filesystem::path&, std::string_view)>;
void set_snapshot_writer(SnapshotWriter writer);

// The journal of a change in progress, "preset-change-journal.json" in the
// data folder; none without a data folder.
inline constexpr std::string_view kPresetChangeJournalName = "preset-change-journal.json";
std::optional<std::filesystem::path> preset_change_journal_path();
// Mode 0600, atomic replace, flushed; each entry's bytes in base64, null
// for an absent file.
Result<void> write_change_journal(const std::filesystem::path& file, const ConfigSnapshot& snapshot);
Result<ConfigSnapshot> read_change_journal(const std::filesystem::path& file);
// Removes the journal and flushes its folder.
void remove_change_journal(const std::filesystem::path& file);
// The files a preset or role change writes: the presets, the placement and
// the runtime selection, each with its backup generations.
std::vector<std::filesystem::path> preset_change_files();
// A leftover journal is put back and removed, with one line on the error
// stream. One that names any other file is kept, nothing is written, and
// the start says so. Never fails.
void recover_interrupted_preset_change();

// The process-wide flag of a preset or role change. `take` sets it by
// exchange and gives a guard that clears it when destroyed; `busy_text`
// when another change holds it (the flag stays with its holder), and the
// storage's French refusal while a storage move runs.
class PresetChangeGuard {
 public:
  static Result<PresetChangeGuard> take(std::string_view busy_text);
  static bool held();
  PresetChangeGuard(PresetChangeGuard&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }
  PresetChangeGuard& operator=(PresetChangeGuard&&) = delete;
  PresetChangeGuard(const PresetChangeGuard&) = delete;
  PresetChangeGuard& operator=(const PresetChangeGuard&) = delete;
  ~PresetChangeGuard();

 private:
  PresetChangeGuard() = default;
  bool owns_ = true;
};

}  // namespace mvd
