// What saved tasks and saved memories share: the file's wrapper record and
// its reading and writing, the workspace key that ties an entry to a project
// folder, and the numbers of the ids the program makes for new entries.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_store.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

// The whole content of a saved-entries file; entries in the order kept (new
// ones at the end).
template <class Entry>
struct Store {
  std::vector<Entry> entries;

  static constexpr auto json_fields() {
    return codec::record<Store>("Store", codec::field("entries", &Store::entries));
  }
  friend bool operator==(const Store&, const Store&) = default;
};

inline constexpr const char* kSaveFolderUnavailable = "Dossier de sauvegarde indisponible";
inline constexpr const char* kOpenProjectFirst = "Ouvrez un projet avant de mémoriser pour ce projet.";
inline constexpr const char* kInvalidScope = "Catégorie invalide";

// The store's file; kSaveFolderUnavailable when there is no location for it.
template <class Entry>
Result<std::filesystem::path> saved_entries_path(const JsonStore<Store<Entry>>& store) {
  auto p = store.path();
  if (!p) return Error(kSaveFolderUnavailable);
  return *p;
}

// The entries of an existing store file.
template <class Entry>
Result<std::vector<Entry>> load_saved_entries(const JsonStore<Store<Entry>>& store) {
  const auto path = TRY(saved_entries_path(store));
  auto loaded = TRY(store.load_existing(path));
  return std::move(loaded.entries);
}

// Writes `entries` as the whole store and gives them back.
template <class Entry>
Result<std::vector<Entry>> save_saved_entries(const JsonStore<Store<Entry>>& store, std::vector<Entry> entries) {
  const auto path = TRY(saved_entries_path(store));
  Store<Entry> saved{std::move(entries)};
  TRY(store.save(path, saved));
  return std::move(saved.entries);
}

// The key of a project folder: trimmed of white space, each run of "/" and
// "\" made one "/", no trailing "/". Letter case is kept: folders that
// differ only in case are different folders here.
std::string workspace_key(std::string_view folder);

// "<process id>-<nanoseconds since 1970, 0 before>-<counter>"; the counter
// is taken and moved on atomically, so two ids of one kind never match.
std::string new_entry_number(std::atomic<std::uint64_t>& counter);

// Unicode scalar values in a UTF-8 text.
std::size_t count_chars(std::string_view text);

}  // namespace mvd
