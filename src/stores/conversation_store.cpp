#include "stores/conversation_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "platform/atomic_file.hpp"
#include "platform/large_buffer.hpp"
#include "platform/side_task.hpp"
#include "platform/utf8.hpp"
#include "stores/history_prefetch.hpp"

namespace mvd {
namespace {

constexpr const char* kCannotRead = "Impossible de lire les conversations : ";
constexpr const char* kHistoryUnreadable = "Historique de conversations illisible. Le fichier existant a été conservé.";
constexpr const char* kHistoryVersion =
    "Version de l'historique non prise en charge. Le fichier existant a été conservé.";
constexpr const char* kUnsupportedSchema = "unsupported conversation schema";

// Threads a large history is read on.
unsigned reading_parts() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

bool nothing_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The conversations read by the same rules without being built, so that
// checking a large history does not build all of it; a large one is read in
// pieces at once.
struct DroppedConversations {};

// The store's members read by the store's own rules, conversations dropped.
struct ConversationStoreCheck {
  std::uint32_t schema_version = 0;
  std::string active_id;
  DroppedConversations conversations;

  static constexpr auto json_fields() {
    using C = ConversationStoreCheck;
    return codec::record<C>("ConversationStore", codec::field("schema_version", &C::schema_version),
                            codec::field("active_id", &C::active_id),
                            codec::field("conversations", &C::conversations));
  }
};

// A member read by its own type's rules, noting that it came.
template <class T>
struct Seen {
  T value{};
  bool seen = false;
};

// The conversations as the compact writer writes them, copied from the text
// without being built. When the members before them in the answer came
// first (as the store writes them), the answer's head is written first, so
// the large text is not moved to make room for it.
struct CompactConversations {
  std::string text;
  const Seen<std::uint32_t>* schema_version = nullptr;
  const Seen<std::string>* active_id = nullptr;
  bool after_head = false;
  // Threads the conversations may be read on.
  unsigned parts = 1;
};

std::string compact_head(std::uint32_t schema_version, const std::string& active_id) {
  std::string head = "{\"schema_version\":" + std::to_string(schema_version) + ",\"active_id\":";
  json::append_escaped(head, active_id);
  head += ",\"conversations\":";
  return head;
}

// The store's members read by the store's own rules, conversations copied.
struct ConversationStoreCompact {
  Seen<std::uint32_t> schema_version;
  Seen<std::string> active_id;
  CompactConversations conversations;

  static constexpr auto json_fields() {
    using C = ConversationStoreCompact;
    return codec::record<C>("ConversationStore", codec::field("schema_version", &C::schema_version),
                            codec::field("active_id", &C::active_id),
                            codec::field("conversations", &C::conversations));
  }
};

// The conversations of a store being saved, written in pieces at once
// when the history is large.
struct PiecedConversations {
  const std::vector<json::Value>* items = nullptr;
  unsigned parts = 1;
  std::size_t expected = 0;
};

// The store's members as the store writes them.
struct ConversationStoreWrite {
  std::uint32_t schema_version = 0;
  std::string active_id;
  PiecedConversations conversations;

  static constexpr auto json_fields() {
    using C = ConversationStoreWrite;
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
    return Error(quoted_failure_text(kCannotRead, Error(failure->text), kHistoryKind, path, true));
  }
  const std::string& bytes = std::get<std::string>(read);
  if (size) *size = bytes.size();
  // The UTF-8 check runs beside the reading, which takes any bytes safely:
  // a history that is not UTF-8 is refused whatever the reading found.
  platform::SideTask utf8([&bytes] { return platform::is_valid_utf8(bytes); });
  auto store = codec::from_valid_utf8_text<Store>(bytes);
  if (!utf8.get() || !store) return Error(damaged_file_text(kHistoryUnreadable, kHistoryKind, path));
  if (store->schema_version != kConversationSchema)
    return Error(after_quoted(kHistoryVersion, i18n_translate("history.other_version", {{"path", path.string()}})));
  return std::move(store).value();
}

}  // namespace
}  // namespace mvd

namespace mvd::codec {
template <>
struct Codec<DroppedConversations> {
  static Status read(Source& s, DroppedConversations&) { return s.skip_items(reading_parts()); }
};
template <class T>
struct Codec<Seen<T>> {
  static Status read(Source& s, Seen<T>& out) {
    out.seen = true;
    return Codec<T>::read(s, out.value);
  }
};
template <>
struct Codec<PiecedConversations> {
  static void write(json::Writer& w, const PiecedConversations& c) { w.values(*c.items, c.parts, c.expected); }
};
template <>
struct Codec<CompactConversations> {
  static Status read(Source& s, CompactConversations& out) {
    out.text.clear();
    out.after_head = out.schema_version && out.schema_version->seen && out.active_id && out.active_id->seen;
    if (out.after_head) out.text += compact_head(out.schema_version->value, out.active_id->value);
    out.text += '[';
    JSON_TRY(s.copy_compact_items(out.text, out.parts));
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
  // A link in a history file's place is not followed.
  auto file = platform::read_regular_file_no_link(path);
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
  // Only a history that loads may be replaced from the page. Its check
  // runs beside the writing of the new text, which touches no file before
  // the check has passed.
  platform::SideTask check([&path] { return load_history_as<ConversationStoreCheck>(path); });
  // A save mostly rewrites about the history it replaces: room for that and
  // some more spares the text its regrowth copies on a large history.
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  const std::size_t previous_size = ec ? 0 : static_cast<std::size_t>(size);
  const std::size_t expected = previous_size + previous_size / 8 + 4096;
  std::string text;
  text.reserve(expected);
  // A large one is written in pieces at once, beside the check.
  constexpr std::size_t kPieceMin = std::size_t{2} << 20;
  const unsigned parts = static_cast<unsigned>(
      std::min<std::size_t>(reading_parts(), previous_size / kPieceMin));
  json::Writer writer(text, true);
  codec::write(writer, ConversationStoreWrite{store.schema_version, store.active_id,
                                              PiecedConversations{&store.conversations, std::max(parts, 1u), expected}});
  TRY(std::move(check.get()));
  // The atomic write makes the missing folders (0700).
  if (auto written = json_write_atomic(path, text); !written) return save_failure(written.error(), kHistoryKind, path);
  return {};
}

Result<std::string> load_conversation_store_compact(const std::filesystem::path& path) {
  auto read = read_whole_file(path);
  if (auto* failure = std::get_if<FileReadFailure>(&read)) {
    if (failure->missing) return codec::to_compact(ConversationStore{});
    return Error(quoted_failure_text(kCannotRead, Error(failure->text), kHistoryKind, path, true));
  }
  const std::string& bytes = std::get<std::string>(read);
  // The UTF-8 check runs beside the copy, which reads any bytes safely: a
  // history that is not UTF-8 is refused whatever the copy found.
  platform::SideTask utf8([&bytes] { return platform::is_valid_utf8(bytes); });
  ConversationStoreCompact store;
  store.conversations.schema_version = &store.schema_version;
  store.conversations.active_id = &store.active_id;
  // A large history is read in pieces at once, beside the UTF-8 check.
  store.conversations.parts = reading_parts();
  // The compact text is mostly a little shorter than the file: one buffer.
  platform::reserve_large(store.conversations.text, bytes.size() + 256);
  const bool copied = !codec::read_text(bytes, [&](codec::Source& src) { return codec::read(src, store); }, true);
  if (!utf8.get() || !copied) return Error(damaged_file_text(kHistoryUnreadable, kHistoryKind, path));
  if (store.schema_version.value != kConversationSchema)
    return Error(after_quoted(kHistoryVersion, i18n_translate("history.other_version", {{"path", path.string()}})));
  std::string& text = store.conversations.text;
  if (!store.conversations.after_head) text.insert(0, compact_head(store.schema_version.value, store.active_id.value));
  text += '}';
  return std::move(text);
}

Result<std::string> conversations_load_compact() {
  const auto path = TRY(require_conversations_path());
  return load_conversation_store_compact(path);
}

std::optional<std::string> conversations_notice() {
  const auto path = conversations_path();
  // A good read ahead of the start spares a second reading of a large history.
  if (!path || prefetched_history_stands()) return std::nullopt;
  auto checked = load_history_as<ConversationStoreCheck>(*path);
  if (checked) return std::nullopt;
  return checked.message();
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
