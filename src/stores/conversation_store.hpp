// mvd_stores (src/stores/): the saved stores: conversations, their recovery
// and read-ahead, saved memories and saved tasks. Calls mvd_app, mvd_ipc,
// records and mvd_platform.
//
// The page's chat history, kept in one file (conversations.json, in the data
// folder or the folder MVD_CONVERSATIONS_DIR names). The conversations are
// the page's own values and are kept as generic JSON. The file is written by
// the atomic write alone, without backups, and a history that exists but
// does not load (unreadable, not a store, another version) is never
// replaced: loading reports it and saving refuses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/save_failure.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"
#include "records/json/value.hpp"

namespace mvd {

inline constexpr std::uint32_t kConversationSchema = 1;

struct ConversationStore {
  std::uint32_t schema_version = kConversationSchema;
  std::string active_id;  // never checked against the list
  std::vector<json::Value> conversations;

  static constexpr auto json_fields() {
    return codec::record<ConversationStore>("ConversationStore",
                                            codec::field("schema_version", &ConversationStore::schema_version),
                                            codec::field("active_id", &ConversationStore::active_id),
                                            codec::field("conversations", &ConversationStore::conversations));
  }
  friend bool operator==(const ConversationStore&, const ConversationStore&) = default;
};

inline constexpr const char* kConversationStorageUnavailable = "conversation storage is unavailable";

// How the user's texts name the history and its recovery copy.
inline constexpr StateFileKind kHistoryKind{"l’historique des conversations", "L’historique des conversations"};
inline constexpr StateFileKind kRecoveryCopyKind{"la copie de récupération des conversations",
                                                 "Le fichier de récupération des conversations"};

// The history file, or nothing when neither the variable nor the data folder
// gives one.
std::optional<std::filesystem::path> conversations_path();
Result<std::filesystem::path> require_conversations_path();

// Why a file's bytes could not be had: it is not there, or reading failed.
struct FileReadFailure {
  bool missing = false;
  std::string text;
};
// The whole file, or why not.
std::variant<std::string, FileReadFailure> read_whole_file(const std::filesystem::path& path);

// A store parsed from a file's bytes (valid UTF-8, one value, white space
// around it only); the reader's text on failure.
Result<ConversationStore> parse_conversation_store(const std::string& bytes);

// The history at `path`: the empty store when there is no file.
Result<ConversationStore> load_conversation_store(const std::filesystem::path& path);
// Refuses another version, then refuses unless the present history loads,
// then writes the store atomically (folders made as needed).
Result<void> save_conversation_store(const std::filesystem::path& path, const ConversationStore& store);

Result<ConversationStore> conversations_load();
// What the start says of a history that is there and does not load (the
// load's own text, naming the file); nothing when it loads or is missing.
std::optional<std::string> conversations_notice();
// The history at `path` exactly as the compact writer writes the loaded
// store, read without building it; the same failures as loading.
Result<std::string> load_conversation_store_compact(const std::filesystem::path& path);
Result<std::string> conversations_load_compact();
Result<void> conversations_save(const ConversationStore& store);

}  // namespace mvd
