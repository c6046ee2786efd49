// The JSON store: the one way the program's state files are written and read.
//
// json_write_atomic replaces a file in one step (see platform/atomic_file).
// The generic store, for any record type declared with the codec kit, loads
// a file falling back to its three backup generations ("<file>.bak",
// "<file>.bak.2", "<file>.bak.3", newest first) and saves a value keeping the
// three previous good texts; the newest file, when it no longer reads, is
// kept aside rather than overwritten, and what stands in for it is told in
// the running command's answer. Every load and save holds one process-wide
// store lock; every atomic write holds the write lock inside it. The store
// keeps nothing in memory between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/data_dir.hpp"
#include "app/save_failure.hpp"
#include "ipc/command_call.hpp"
#include "platform/private_files.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/codec/function_ref.hpp"

namespace mvd {

// Replaces `target` with `bytes`; the system's text on failure. A link in
// the target's place is refused (kLinkAtFilePlace), never replaced by a
// plain file.
Result<void> json_write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Generation 1 is "<path>.bak", generation n > 1 "<path>.bak.<n>".
std::filesystem::path json_backup_path(const std::filesystem::path& path, unsigned generation);
// True when anything at all is at the backup's path (even a broken link).
bool json_backup_exists(const std::filesystem::path& path, unsigned generation);
// True when anything is at the store path or at any of its three backups.
bool json_store_exists(const std::filesystem::path& path);

inline constexpr unsigned kJsonBackupGenerations = 3;

// The refusal of a save over a store of which nothing reads.
inline constexpr std::string_view kSavedDataUnreadable =
    "Saved data is unreadable; refusing to overwrite it with defaults.";

// A state file's entry reached without following links: walked from the data
// folder when the file lies in it by its text, else from its own folder
// (a place an override chose). Journals put files back through this only.
Result<platform::FolderEntry> open_state_entry(const std::filesystem::path& file);

// A folder of the program's own (the backups, a journal's folder) reached as
// open_state_entry reaches a file: walked from the data folder without
// following a link when it lies in it by its text, missing folders made
// 0700 when `make`; a link there fails with the French text of
// linked_folder_text. Outside the data folder it is opened as named.
Result<platform::OwnFolder> open_state_folder(const std::filesystem::path& folder, bool make);
// "A link stands in the place of <folder>: nothing is written there."
std::string linked_folder_text(const std::filesystem::path& folder);
// Moves `file` to the first free name "<stem>-<n><ext>" beside it, never
// over another entry; the new path, or the system's text.
Result<std::filesystem::path> keep_file_aside(const std::filesystem::path& file);

// keep_file_aside for a state file that does not serve, told in the
// running command's answer ("<file> <state> : il a été mis de côté sous
// <aside>, …", `state` as "est endommagé") in the place of what the answer
// said of the file before (that it is damaged, or will be set aside): one
// notice, naming where it went. Only a file is moved: a folder,
// a link or anything else in its place is left alone and the change
// refused in French.
Result<std::filesystem::path> keep_state_file_aside(const std::filesystem::path& file, const StateFileKind& kind,
                                                    std::string_view state);

// What is at a state file's place, looked at without following a link.
enum class StateFileCondition { Missing, Good, Damaged, Unreadable, Folder, Link, Other };

// A value read from a file, with the file's exact text.
template <class T>
struct StoredValue {
  T value;
  std::string raw;
};

namespace store_detail {
// Parses a text as the record type, keeping the value when it reads.
using TextParser = FunctionRef<bool(std::string_view)>;
std::optional<std::string> read_raw(const std::filesystem::path& path, TextParser parse);
Result<void> load(const std::filesystem::path& path, TextParser parse, const StateFileKind& kind);
Result<void> save(const std::filesystem::path& path, std::string_view text, TextParser parse, const StateFileKind& kind);
std::optional<std::string> notice(const std::filesystem::path& path, TextParser parse, const StateFileKind& kind);
Result<void> write_single(const std::filesystem::path& path, std::string_view bytes, TextParser parse,
                          const StateFileKind& kind);
std::optional<std::string> single_notice(const std::filesystem::path& path, TextParser parse, const StateFileKind& kind,
                                         bool set_aside_next);
}  // namespace store_detail

// The value and raw text of the file, or nothing when it does not read (as
// UTF-8) or does not parse as T; missing and unreadable are alike.
template <class T>
std::optional<StoredValue<T>> json_read(const std::filesystem::path& path) {
  std::optional<T> value;
  auto raw = store_detail::read_raw(path, [&](std::string_view text) {
    auto r = codec::from_text<T>(text);
    if (r) value = std::move(*r);
    return r.ok();
  });
  if (!raw) return std::nullopt;
  return StoredValue<T>{std::move(*value), std::move(*raw)};
}

// The raw text of backup `generation` when it reads and parses as T.
template <class T>
std::optional<std::string> json_read_backup(const std::filesystem::path& path, unsigned generation) {
  return store_detail::read_raw(json_backup_path(path, generation),
                                [](std::string_view text) { return codec::from_text<T>(text).ok(); });
}

// The store file's value, else the newest good backup's, told in the
// running command's answer in French, naming both files (and on the error
// stream as "State recovered from backup: <path>"), else "No valid saved
// state: <path>" and why. A link at the store's place is not followed.
template <class T>
Result<T> json_load(const std::filesystem::path& path, const StateFileKind& kind = {}) {
  std::optional<T> value;
  TRY(store_detail::load(
      path,
      [&](std::string_view text) {
        auto r = codec::from_text<T>(text);
        if (r) value = std::move(*r);
        return r.ok();
      },
      kind));
  return std::move(*value);
}

// Saves `value` in the indented form, rotating the backups first. A store
// file that is there but does not read is first kept aside under a name of
// its own ("<stem>-<n><ext>", told in the answer) and the save starts from
// the newest good backup; with no good backup the save is refused with
// "Saved data is unreadable; refusing to overwrite it with defaults.". A
// folder, a link or anything but a file at the place of the store or of a
// backup is left alone and the save refused before anything is written.
// Write failures give the system's text, or with a kind their French text
// (save_failure).
template <class T>
Result<void> json_save(const std::filesystem::path& path, const T& value, const StateFileKind& kind = {}) {
  const std::string text = codec::to_pretty(value);
  return store_detail::save(
      path, text, [](std::string_view raw) { return codec::from_text<T>(raw).ok(); }, kind);
}

// The French notice of a store whose own file does not serve: what the next
// load will take instead, or that nothing of it reads; nothing when the
// store file reads or nothing is there.
template <class T>
std::optional<std::string> json_store_notice(const std::filesystem::path& path, const StateFileKind& kind) {
  return store_detail::notice(path, [](std::string_view text) { return codec::from_text<T>(text).ok(); }, kind);
}

// What becomes of a state file without backups that is there and does not
// serve: set aside at the next write (write_state_file), or kept in its
// place with every write refused (its owner's choice).
enum class DamagedFileFate { SetAsideAtNextWrite, KeptAndRefused };

// Writes a state file that keeps no backups (json_write_atomic): a folder, a
// link or anything but a file in its place is left alone and the write
// refused; a file there that does not read as T (damaged, or not ours to
// read) is first kept aside under a name of its own ("<stem>-<n><ext>",
// told in the answer), so the write never destroys it. Failures in French
// (save_failure).
template <class T>
Result<void> write_state_file(const std::filesystem::path& path, std::string_view bytes, const StateFileKind& kind) {
  return store_detail::write_single(path, bytes, [](std::string_view raw) { return codec::from_text<T>(raw).ok(); },
                                    kind);
}
// The same for a file whose reader accepts less than its record's codec
// (a known id, a checked document): `accepts(text)` says what it reads.
template <class Accepts>
Result<void> write_state_file_if(const std::filesystem::path& path, std::string_view bytes, const StateFileKind& kind,
                                 Accepts&& accepts) {
  return store_detail::write_single(path, bytes, [&](std::string_view raw) { return accepts(raw); }, kind);
}

// What a state file without backups has to tell when it is there and does
// not read as T (damaged, unreadable, a folder or a link in its place):
// "<file> est endommagé. Il est conservé tel quel à sa place : …" and so
// on, then, for a file set aside at its next write, that it will be;
// nothing when it reads or is missing.
template <class T>
std::optional<std::string> state_file_notice(const std::filesystem::path& path, const StateFileKind& kind,
                                             DamagedFileFate fate = DamagedFileFate::SetAsideAtNextWrite) {
  return store_detail::single_notice(path, [](std::string_view raw) { return codec::from_text<T>(raw).ok(); }, kind,
                                     fate == DamagedFileFate::SetAsideAtNextWrite);
}
template <class Accepts>
std::optional<std::string> state_file_notice_if(const std::filesystem::path& path, const StateFileKind& kind,
                                                Accepts&& accepts,
                                                DamagedFileFate fate = DamagedFileFate::SetAsideAtNextWrite) {
  return store_detail::single_notice(path, [&](std::string_view raw) { return accepts(raw); }, kind,
                                     fate == DamagedFileFate::SetAsideAtNextWrite);
}

// One store instance: a record type at an owner's location, and how the
// user's texts name it. An owner declares its instance in one line, for
// example
//   inline constexpr JsonStore<PlacementFile> placement_store{env::model_placement, kPlacementKind};
// and keeps its own texts for an unavailable location.
template <class T>
struct JsonStore {
  EnvOverride location;
  StateFileKind kind{};

  std::optional<std::filesystem::path> path() const { return override_path(location); }
  Result<T> load(const std::filesystem::path& p) const { return json_load<T>(p, kind); }
  Result<void> save(const std::filesystem::path& p, const T& value) const { return json_save<T>(p, value, kind); }
  std::optional<std::string> notice(const std::filesystem::path& p) const { return json_store_notice<T>(p, kind); }

  // For owners whose missing store is simply empty: the default value when
  // neither the store file nor any backup exists, else the load's result.
  Result<T> load_existing(const std::filesystem::path& p) const {
    if (!json_store_exists(p)) return T{};
    return load(p);
  }
  // For owners that fall back to the default on any failure, a missing
  // location included; a store that is there but does not load is told in
  // the running command's answer.
  T load_or_default(const std::optional<std::filesystem::path>& p) const {
    if (!p) return T{};
    if (!json_store_exists(*p)) return T{};
    auto r = load(*p);
    if (r) return std::move(r).value();
    tell_in_answer(r.message());
    return T{};
  }
  T load_or_default() const { return load_or_default(path()); }
};

}  // namespace mvd
