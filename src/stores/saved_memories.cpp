/*
 * Keeps the notes by loading the whole list, changing it in memory and writing it back. Listing,
 * saving and deleting each run as one step under the same lock, so two changes in this process
 * cannot overwrite each other. A refused request returns before the write and leaves the file as
 * it was. Saving and deleting answer with the full list just written.
 */
#include "stores/saved_memories.hpp"

#include <algorithm>
#include <atomic>

#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr const char* kTextLength = "Écrivez une information de 1 à 2 000 caractères.";
constexpr const char* kMemoryLimitReached =
    "La mémoire contient déjà 128 informations. Supprimez les informations inutiles.";
constexpr const char* kMemoryNotFound = "Information introuvable";

std::atomic<std::uint64_t> g_memory_ids{0};

Result<std::vector<MemoryEntry>> load_saved_memories() { return load_saved_entries(saved_memories_store); }

Result<std::vector<MemoryEntry>> save_saved_memories(std::vector<MemoryEntry> entries) {
  return save_saved_entries(saved_memories_store, std::move(entries));
}

}  // namespace

FeatureLock& saved_memory_lock() {
  // Built on the first call, and the same object for every caller after that.
  static FeatureLock lock;
  return lock;
}

std::string new_memory_id() { return "memory-" + new_entry_number(g_memory_ids); }

Result<std::vector<MemoryEntry>> saved_memory_list() {
  return saved_memory_lock().run([]() -> Result<std::vector<MemoryEntry>> { return load_saved_memories(); });
}

Result<std::vector<MemoryEntry>> saved_memory_save(std::optional<std::string> id, std::string_view scope,
                                                   std::string_view workspace, std::string_view text) {
  return saved_memory_lock().run([&]() -> Result<std::vector<MemoryEntry>> {
    const std::string_view trimmed = trim_unicode_space(text);
    const std::size_t chars = count_chars(trimmed);
    // Checked before the load, so a bad text reads no file. The limit is in characters after
    // trimming: 2000 "é" pass although they take 4000 bytes. Returning an Error ends the sequence
    // normally; only a throw breaks the lock.
    if (chars == 0 || chars > kMemoryTextChars) return Error(kTextLength);
    // Stays empty for "personal", whatever workspace was sent, so a note changed from "project"
    // loses its folder.
    std::string key;
    if (scope == "project") {
      key = workspace_key(workspace);
      if (key.empty()) return Error(kOpenProjectFirst);
    } else if (scope != "personal") {
      return Error(kInvalidScope);
    }
    auto entries = TRY(load_saved_memories());
    if (!id) {
      // Only a new note meets the limit: with 128 kept, an existing one can still be edited.
      if (entries.size() >= kSavedMemoryLimit) return Error(kMemoryLimitReached);
      entries.push_back({new_memory_id(), std::string(scope), std::move(key), std::string(trimmed)});
    } else {
      auto it = std::find_if(entries.begin(), entries.end(), [&](const MemoryEntry& e) { return e.id == *id; });
      if (it == entries.end()) return Error(kMemoryNotFound);
      it->scope = std::string(scope);
      it->workspace = std::move(key);
      it->text = std::string(trimmed);
    }
    return save_saved_memories(std::move(entries));
  });
}

Result<std::vector<MemoryEntry>> saved_memory_delete(std::string_view id) {
  return saved_memory_lock().run([&]() -> Result<std::vector<MemoryEntry>> {
    auto entries = TRY(load_saved_memories());
    std::erase_if(entries, [&](const MemoryEntry& e) { return e.id == id; });
    return save_saved_memories(std::move(entries));
  });
}

}  // namespace mvd
