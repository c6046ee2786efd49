// The apply journal: what an application of a change set is about to write,
// kept on disk while the writes happen, so that a crash or a kill between
// the first write and the saved history never leaves the workspace half
// changed without a way back. One file per request,
// "apply-journal/<request stem>.json" in the data folder (0600, replaced
// atomically, flushed) holds the planned paths, their operations, the prior
// bytes (base64) and modes, the hash of what each write leaves and the
// temporary names the writes use, and the history cycle the apply saves. It
// goes once the history is saved or a rollback completes; a rollback that
// could not restore every file keeps it.
//
// At start, before the first command, a leftover journal whose cycle the
// history already holds as applied, with the same writes, is only removed:
// the apply had ended and only the removal was missing. Any other is rolled
// back:
// files that still hold what was written get their prior bytes, created and
// temporary files go, so do the folders the writes made once empty (never
// one that was there before), and files changed since are kept and named on the
// error stream and in the start notices. A journal that is neither for an
// apply sandbox root nor sealed by this data folder, or that names a
// temporary the applies do not make, is kept untouched, and the start says so.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "records/base64.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct ApplyJournalEntry {
  std::string operation;    // create, modify, delete, rename, move
  std::string path;         // normalised relative target
  std::string destination;  // normalised relative destination of a rename or move
  std::optional<std::string> prior_base64;
  std::uint32_t mode = 0;
  std::uint64_t after_hash = 0;  // of what the target (or destination) holds once written
  std::string temp;              // the write's temporary name beside the target
  std::string rollback_temp;     // the rollback's
  // The folders the write makes for its file (missing when planned),
  // outermost first; the rollback removes them once empty and no other.
  // None in older journals, which then remove no folder.
  std::vector<std::string> made_folders;

  friend bool operator==(const ApplyJournalEntry&, const ApplyJournalEntry&) = default;
  static constexpr auto json_fields() {
    using E = ApplyJournalEntry;
    return codec::record<E>("ApplyJournalEntry", codec::field("operation", &E::operation),
                            codec::field("path", &E::path), codec::field("destination", &E::destination),
                            codec::field("prior_base64", &E::prior_base64), codec::field("mode", &E::mode),
                            codec::field("after_hash", &E::after_hash), codec::field("temp", &E::temp),
                            codec::field("rollback_temp", &E::rollback_temp),
                            // Left out when empty: an older journal's text, and so its seal, stay the same.
                            codec::defaulted("made_folders", &E::made_folders).omit_if_empty());
  }
};

struct ApplyJournal {
  std::uint32_t schema_version = 1;
  std::string request_id;
  std::string task_id;
  std::string workspace;  // canonical
  std::vector<ApplyJournalEntry> entries;
  // The workspace folder's "device:inode" when the journal was written, and
  // the journal's seal (seal_apply_journal); both absent in a journal that
  // only a sandbox root lets the start roll back.
  std::optional<std::string> folder_id;
  std::optional<std::string> seal;
  // The history cycle the apply saves; absent in older journals and when
  // there is no history, and then left out of the text (and of the seal).
  std::optional<std::uint32_t> cycle;

  friend bool operator==(const ApplyJournal&, const ApplyJournal&) = default;
  static constexpr auto json_fields() {
    using J = ApplyJournal;
    return codec::record<J>("ApplyJournal", codec::field("schema_version", &J::schema_version),
                            codec::field("request_id", &J::request_id), codec::field("task_id", &J::task_id),
                            codec::field("workspace", &J::workspace), codec::field("entries", &J::entries),
                            codec::field("folder_id", &J::folder_id), codec::field("seal", &J::seal),
                            codec::field("cycle", &J::cycle).omit_if_empty());
  }
};

// The data folder's "apply-journal"; none without a data folder.
std::optional<std::filesystem::path> apply_journal_dir();
std::filesystem::path apply_journal_path(const std::filesystem::path& folder, std::string_view request_id);

// Writes the journal (0600, atomic, flushed); the system's text on failure.
Result<void> write_apply_journal(const std::filesystem::path& file, const ApplyJournal& journal);
void remove_apply_journal(const std::filesystem::path& file);

// What rolling one journal back did.
struct JournalRecovery {
  std::vector<std::string> restored;  // paths given back their prior state
  std::vector<std::string> kept;      // paths changed since the apply, left as they are
  std::vector<std::string> failed;    // paths that could not be restored (the journal stays)
};
JournalRecovery roll_back_journal(const ApplyJournal& journal);

// Seals the journal for the folder the apply was allowed in (a sandbox root
// or the folder the task was authorized for): records the folder's identity
// and an HMAC-SHA-256 of the whole journal keyed by the data folder's own
// journal key ("apply-journal/seal.key", 32 random bytes, 0600, made on
// first use). The system's text when the key cannot be had.
Result<void> seal_apply_journal(ApplyJournal& journal);
// The seal is this data folder's and matches the journal, and the workspace
// is still the folder it was written for (same canonical text and identity).
bool journal_sealed_here(const ApplyJournal& journal);

// The journal is one the start may roll back: its workspace is an apply
// sandbox root now or it is sealed here; its operations are those an apply
// makes; every temporary name is of the applies' own form for its target;
// every folder it says it made lies above its file.
// Checked whole before anything is touched.
bool journal_within_program_reach(const ApplyJournal& journal);

// The history holds the journal's cycle as applied, with the journal's
// writes (same operations and after-hashes, in order): the apply had ended.
bool journal_apply_saved(const ApplyJournal& journal);

// Rolls back every leftover journal of the data folder, naming what it did
// on the error stream. Never fails.
void recover_interrupted_applies();

}  // namespace mvd
