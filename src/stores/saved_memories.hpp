// Saved memories: the short notes kept in saved-memories.json, under their
// own lock and id counter, and otherwise kept like the saved tasks (whole
// file loaded, changed and saved through the JSON store with backups).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_store.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "stores/feature_lock.hpp"
#include "stores/saved_entries.hpp"

namespace mvd {

struct MemoryEntry {
  std::string id;
  std::string scope;      // "personal" or "project"
  std::string workspace;  // the workspace key, empty for "personal"
  std::string text;

  static constexpr auto json_fields() {
    return codec::record<MemoryEntry>("MemoryEntry", codec::field("id", &MemoryEntry::id),
                                      codec::field("scope", &MemoryEntry::scope),
                                      codec::field("workspace", &MemoryEntry::workspace),
                                      codec::field("text", &MemoryEntry::text));
  }
  friend bool operator==(const MemoryEntry&, const MemoryEntry&) = default;
};

using MemoryStore = Store<MemoryEntry>;

// No environment variable of its own.
inline constexpr JsonStore<MemoryStore> saved_memories_store{
    EnvOverride{"", "saved-memories.json"}, {"les informations mémorisées", "Le fichier des informations mémorisées"}};

inline constexpr std::size_t kSavedMemoryLimit = 128;
inline constexpr std::size_t kMemoryTextChars = 2000;

FeatureLock& saved_memory_lock();

Result<std::vector<MemoryEntry>> saved_memory_list();
// Without an id: a new note at the end (refused past the limit). With one:
// that note's scope, workspace and text replaced in place.
Result<std::vector<MemoryEntry>> saved_memory_save(std::optional<std::string> id, std::string_view scope,
                                                   std::string_view workspace, std::string_view text);
// Removes every note with exactly this id and saves, also when none matched.
Result<std::vector<MemoryEntry>> saved_memory_delete(std::string_view id);

// "memory-" and a new entry number.
std::string new_memory_id();

}  // namespace mvd
