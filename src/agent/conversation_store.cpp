#include "agent/conversation_store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "platform/atomic_file.hpp"
#include "platform/utf8.hpp"

namespace mvd {
namespace {

constexpr const char* kCannotRead = "Impossible de lire les conversations : ";
constexpr const char* kHistoryUnreadable = "Historique de conversations illisible. Le fichier existant a été conservé.";
constexpr const char* kHistoryVersion =
    "Version de l'historique non prise en charge. Le fichier existant a été conservé.";
constexpr const char* kUnsupportedSchema = "unsupported conversation schema";

bool nothing_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A conversation read by the same rules without being built, so that
// checking a large history does not build all of it.
struct DroppedValue {};

// The store's members read by the store's own rules, conversations dropped.
struct ConversationStoreCheck {
  std::uint32_t schema_version = 0;
  std::string active_id;
  std::vector<DroppedValue> conversations;

  static constexpr auto json_fields() {
    using C = ConversationStoreCheck;
    return codec::record<C>("ConversationStore", codec::field("schema_version", &C::schema_version),
                            codec::field("active_id", &C::active_id),
                            codec::field("conversations", &C::conversations));
  }
};

// The conversations as the compact writer writes them, copied from the text
// without being built.
struct CompactConversations {
  std::string text;
};

// The store's members read by the store's own rules, conversations copied.
struct ConversationStoreCompact {
  std::uint32_t schema_version = 0;
  std::string active_id;
  CompactConversations conversations;

  static constexpr auto json_fields() {
    using C = ConversationStoreCompact;
    return codec::record<C>("ConversationStore", codec::field("schema_version", &C::schema_version),
                            codec::field("active_id", &C::active_id),
                            codec::field("conversations", &C::conversations));
  }
};

// `size`, when given, receives the byte size of the history read.
template <class Store>
Result<Store> load_history_as(const std::filesystem::path& path, std::size_t* size = nullptr) {
  auto read = read_whole_file(path);
  if (auto* failure = std::get_if<FileReadFailure>(&read)) {
    if (failure->missing) return Store{kConversationSchema, {}, {}};
    return Error(kCannotRead + failure->text);
  }
  const std::string& bytes = std::get<std::string>(read);
  if (size) *size = bytes.size();
  if (!platform::is_valid_utf8(bytes)) return Error(kHistoryUnreadable);
  auto store = codec::from_valid_utf8_text<Store>(bytes);
  if (!store) return Error(kHistoryUnreadable);
  if (store->schema_version != kConversationSchema) return Error(kHistoryVersion);
  return std::move(store).value();
}

}  // namespace
}  // namespace mvd

namespace mvd::codec {
template <>
struct Codec<DroppedValue> {
  static Status read(Source& s, DroppedValue&) { return s.skip_any(); }
  static void write(json::Writer& w, const DroppedValue&) { w.null(); }
};
template <>
struct Codec<CompactConversations> {
  static Status read(Source& s, CompactConversations& out) {
    out.text.clear();
    out.text += '[';
    JSON_TRY(s.read_seq([&](SeqAccess& seq) -> Status {
      for (bool first = true;; first = false) {
        bool has = false;
        Source* element = nullptr;
        JSON_TRY(seq.next(has, element));
        if (!has) return {};
        if (!first) out.text += ',';
        JSON_TRY(element->copy_compact(out.text));
      }
    }));
    out.text += ']';
    return {};
  }
};
}  // namespace mvd::codec

namespace mvd {

std::optional<std::filesystem::path> conversations_path() { return override_path(env::conversations_dir); }

Result<std::filesystem::path> require_conversations_path() {
  auto path = conversations_path();
  if (!path) return Error(kConversationStorageUnavailable);
  return *path;
}

std::variant<std::string, FileReadFailure> read_whole_file(const std::filesystem::path& path) {
  auto file = platform::read_regular_file(path);
  if (file) return std::move(file->bytes);
  return FileReadFailure{nothing_at(path), file.message()};
}

Result<ConversationStore> parse_conversation_store(const std::string& bytes) {
  if (!platform::is_valid_utf8(bytes)) return Error("invalid UTF-8");
  return codec::from_text<ConversationStore>(bytes);
}

Result<ConversationStore> load_conversation_store(const std::filesystem::path& path) {
  return load_history_as<ConversationStore>(path);
}

Result<void> save_conversation_store(const std::filesystem::path& path, const ConversationStore& store) {
  if (store.schema_version != kConversationSchema) return Error(kUnsupportedSchema);
  // Only a history that loads may be replaced from the page.
  std::size_t previous_size = 0;
  TRY(load_history_as<ConversationStoreCheck>(path, &previous_size));
  // A save mostly rewrites about the history it replaces: room for that and
  // some more spares the text its regrowth copies on a large history.
  std::string text;
  text.reserve(previous_size + previous_size / 8 + 4096);
  json::Writer writer(text, true);
  codec::write(writer, store);
  // The atomic write makes the missing folders (0700) and gives the
  // system's text when it cannot.
  return json_write_atomic(path, text);
}

Result<std::string> load_conversation_store_compact(const std::filesystem::path& path) {
  auto read = read_whole_file(path);
  if (auto* failure = std::get_if<FileReadFailure>(&read)) {
    if (failure->missing) return codec::to_compact(ConversationStore{});
    return Error(kCannotRead + failure->text);
  }
  const std::string& bytes = std::get<std::string>(read);
  if (!platform::is_valid_utf8(bytes)) return Error(kHistoryUnreadable);
  ConversationStoreCompact store;
  // The compact text is mostly a little shorter than the file: one buffer.
  store.conversations.text.reserve(bytes.size() + 256);
  if (codec::read_text(bytes, [&](codec::Source& src) { return codec::read(src, store); }, true))
    return Error(kHistoryUnreadable);
  if (store.schema_version != kConversationSchema) return Error(kHistoryVersion);
  std::string head = "{\"schema_version\":" + std::to_string(store.schema_version) + ",\"active_id\":";
  json::append_escaped(head, store.active_id);
  head += ",\"conversations\":";
  std::string& text = store.conversations.text;
  text.insert(0, head);
  text += '}';
  return std::move(text);
}

Result<std::string> conversations_load_compact() {
  const auto path = TRY(require_conversations_path());
  return load_conversation_store_compact(path);
}

Result<ConversationStore> conversations_load() {
  const auto path = TRY(require_conversations_path());
  return load_conversation_store(path);
}

Result<void> conversations_save(const ConversationStore& store) {
  const auto path = TRY(require_conversations_path());
  return save_conversation_store(path, store);
}

}  // namespace mvd
