// The JSON store: the one way the program's state files are written and read.
//
// json_write_atomic replaces a file in one step (see platform/atomic_file).
// The generic store, for any record type declared with the codec kit, loads
// a file falling back to its three backup generations ("<file>.bak",
// "<file>.bak.2", "<file>.bak.3", newest first) and saves a value keeping the
// three previous good texts; it refuses to overwrite a file that exists but
// no longer reads. Every load and save holds one process-wide store lock;
// every atomic write holds the write lock inside it. The store keeps nothing
// in memory between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/data_dir.hpp"
#include "platform/private_files.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/codec/function_ref.hpp"

namespace mvd {

// Replaces `target` with `bytes`; the system's text on failure.
Result<void> json_write_atomic(const std::filesystem::path& target, std::string_view bytes);

// Generation 1 is "<path>.bak", generation n > 1 "<path>.bak.<n>".
std::filesystem::path json_backup_path(const std::filesystem::path& path, unsigned generation);
// True when anything at all is at the backup's path (even a broken link).
bool json_backup_exists(const std::filesystem::path& path, unsigned generation);
// True when anything is at the store path or at any of its three backups.
bool json_store_exists(const std::filesystem::path& path);

inline constexpr unsigned kJsonBackupGenerations = 3;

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
Result<void> load(const std::filesystem::path& path, TextParser parse);
Result<void> save(const std::filesystem::path& path, std::string_view text, TextParser parse);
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

// The store file's value, else the newest good backup's (with "State
// recovered from backup: <path>" on the error stream), else "No valid saved
// state: <path>".
template <class T>
Result<T> json_load(const std::filesystem::path& path) {
  std::optional<T> value;
  TRY(store_detail::load(path, [&](std::string_view text) {
    auto r = codec::from_text<T>(text);
    if (r) value = std::move(*r);
    return r.ok();
  }));
  return std::move(*value);
}

// Saves `value` in the indented form, rotating the backups first; refused
// with "Saved data is unreadable; refusing to overwrite it with defaults."
// when something is there but nothing of it reads.
template <class T>
Result<void> json_save(const std::filesystem::path& path, const T& value) {
  const std::string text = codec::to_pretty(value);
  return store_detail::save(path, text,
                            [](std::string_view raw) { return codec::from_text<T>(raw).ok(); });
}

// One store instance: a record type at an owner's location. An owner declares
// its instance in one line, for example
//   inline constexpr JsonStore<PlacementFile> placement_store{env::model_placement};
// and keeps its own texts for an unavailable location.
template <class T>
struct JsonStore {
  EnvOverride location;

  std::optional<std::filesystem::path> path() const { return override_path(location); }
  Result<T> load(const std::filesystem::path& p) const { return json_load<T>(p); }
  Result<void> save(const std::filesystem::path& p, const T& value) const { return json_save<T>(p, value); }

  // For owners whose missing store is simply empty: the default value when
  // neither the store file nor any backup exists, else the load's result.
  Result<T> load_existing(const std::filesystem::path& p) const {
    if (!json_store_exists(p)) return T{};
    return json_load<T>(p);
  }
  // For owners that fall back to the default on any failure, a missing
  // location included.
  T load_or_default(const std::optional<std::filesystem::path>& p) const {
    if (!p) return T{};
    auto r = json_load<T>(*p);
    return r ? std::move(r).value() : T{};
  }
  T load_or_default() const { return load_or_default(path()); }
};

}  // namespace mvd
