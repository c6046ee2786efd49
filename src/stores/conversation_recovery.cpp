#include "stores/conversation_recovery.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <system_error>
#include <tuple>

#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/refusal_codes.hpp"
#include "app/save_failure.hpp"
#include "ipc/command_call.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/save_choices.hpp"

namespace mvd {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCopyFileName = "conversations.unsaved.json";
constexpr const char* kStashWouldReplace = "unsaved conversation stash would replace the history";
constexpr const char* kNoCopy = "Aucune copie de récupération.";
constexpr const char* kCopyUnreadable = "La copie est illisible. Elle a été conservée.";
constexpr const char* kCopyVersion = "Version de copie non prise en charge. Le fichier a été conservé.";
constexpr const char* kCopyNotRemoved = "Historique mis à jour, mais la copie n'a pas pu être retirée : ";
constexpr const char* kCopyPartlyTaken =
    "Historique mis à jour, mais des échanges de la copie n'avaient pas d'identifiant : la copie est conservée et peut "
    "être exportée.";
constexpr const char* kExportOverHistory = "L'export ne peut pas remplacer l'historique ni la copie.";
constexpr const char* kExportUnchosen = "L'export n'écrit que dans un fichier choisi dans la fenêtre d'enregistrement.";
constexpr const char* kExportUnverified = "L'export n'a pas été vérifié. La copie d'origine est conservée.";

constexpr const char* kStatusUnreadable =
    "La copie de récupération est illisible. Elle est conservée et peut être exportée telle quelle.";
constexpr const char* kStatusReadable =
    "Des échanges n'ont pas été enregistrés dans l'historique principal. Vous pouvez les récupérer ou exporter la "
    "copie.";
constexpr const char* kStatusVersion =
    "La copie de récupération a une version inconnue. Elle est conservée et peut être exportée, mais pas importée.";

constexpr std::string_view kRecoveredSuffix = "-recupere";
constexpr std::string_view kRecoveredTitle = " (récupéré)";

// Where a path leads: absolute, with links, "." and ".." resolved as far as
// the path exists.
fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path canonical = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return canonical;
}

const std::string* string_member(const json::Value& v, std::string_view key) { return v.get_string(key); }

bool same_messages(const json::Value& a, const json::Value& b) {
  const json::Value* ma = a.get("messages");
  const json::Value* mb = b.get("messages");
  if (!ma || !mb) return ma == mb;
  return *ma == *mb;
}

bool member_is(const json::Value& v, std::string_view key, const std::string& text) {
  const std::string* s = string_member(v, key);
  return s && *s == text;
}

// A conversation's id: "conversation_id", or for the files that earlier
// versions of the page wrote, "id". Empty when it has neither as a text.
std::string conversation_key(const json::Value& v) {
  if (!v.is_object()) return {};
  for (std::string_view key : {"conversation_id", "id"})
    if (const std::string* s = string_member(v, key); s && !s->empty()) return *s;
  return {};
}

std::string fresh_id(const std::string& id, const std::set<std::string>& taken) {
  std::string candidate = id + std::string(kRecoveredSuffix);
  for (std::uint64_t n = 2; taken.count(candidate); ++n)
    candidate = id + std::string(kRecoveredSuffix) + "-" + std::to_string(n);
  return candidate;
}

// The number n of a name "<stem>-<n><ext>" that keep_aside gives `file`.
std::optional<unsigned long> aside_number(const fs::path& file, const std::string& name) {
  const std::string head = file.stem().string() + "-";
  const std::string ext = file.extension().string();
  if (name.size() <= head.size() + ext.size() || !name.starts_with(head) || !name.ends_with(ext)) return std::nullopt;
  const std::string digits = name.substr(head.size(), name.size() - head.size() - ext.size());
  if (digits.size() > 9 || !platform::ascii_digits(digits)) return std::nullopt;
  return std::stoul(digits);
}

// The files keep_aside made of the history and of the copy that are still
// there: the histories first, each group in the order they were set aside.
std::vector<std::string> kept_aside_files(const fs::path& history) {
  const fs::path copy = recovery_copy_path(history);
  std::vector<std::tuple<int, unsigned long, std::string>> found;
  std::error_code ec;
  for (fs::directory_iterator it(history.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const std::string name = it->path().filename().string();
    if (auto n = aside_number(history, name)) found.emplace_back(0, *n, it->path().string());
    else if (auto m = aside_number(copy, name)) found.emplace_back(1, *m, it->path().string());
  }
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& entry : found) paths.push_back(std::move(std::get<2>(entry)));
  return paths;
}

// A file of ours that does not serve, kept aside (keep_state_file_aside)
// and said, with the words of its state ("store.state.damaged").
Result<fs::path> keep_aside(const fs::path& file, const StateFileKind& kind, std::string_view state_key) {
  return keep_state_file_aside(file, kind, i18n_translate(state_key));
}

// The history's bytes when it is there but does not load as a store of this
// version: a damaged history, as opposed to one that cannot be read.
bool history_damaged(const fs::path& history) {
  auto read = read_whole_file(history);
  const std::string* bytes = std::get_if<std::string>(&read);
  if (!bytes) return false;
  auto store = parse_conversation_store(*bytes);
  return !store || store->schema_version != kConversationSchema;
}

}  // namespace

std::vector<std::string> conversation_ids_of(const std::vector<json::Value>& conversations) {
  std::vector<std::string> out;
  for (const auto& c : conversations)
    if (const std::string* id = c.get_string("conversation_id")) out.push_back(*id);
  return out;
}

fs::path recovery_copy_path(const fs::path& history) {
  fs::path copy = history;
  copy.replace_filename(kCopyFileName);
  return copy;
}

bool same_file_location(const fs::path& a, const fs::path& b) {
  if (resolved(a) == resolved(b)) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

std::vector<json::Value> merge_recovered_conversations(std::vector<json::Value> merged,
                                                       const std::vector<json::Value>& copy, std::size_t* left_out) {
  std::set<std::string> taken;
  for (const auto& c : merged)
    if (std::string id = conversation_key(c); !id.empty()) taken.insert(std::move(id));
  if (left_out) *left_out = 0;

  for (const auto& item : copy) {
    const std::string id = conversation_key(item);
    if (id.empty()) {
      if (left_out) ++*left_out;
      continue;
    }

    bool duplicate = false;
    bool id_present = false;
    for (const auto& c : merged) {
      const bool same_id = conversation_key(c) == id;
      id_present = id_present || same_id;
      if (!duplicate && same_messages(c, item) && (same_id || member_is(c, "recovered_from", id))) duplicate = true;
    }
    if (duplicate) continue;
    if (!id_present) {
      merged.push_back(item);
      taken.insert(id);
      continue;
    }
    json::Value renamed = item;
    json::Object& obj = renamed.as_object();
    const std::string new_id = fresh_id(id, taken);
    obj.set("recovered_from", json::Value(id));
    obj.set("conversation_id", json::Value(new_id));
    // A page that still reads "id" must see the new one too.
    if (obj.find("id")) obj.set("id", json::Value(new_id));
    if (json::Value* title = obj.find("title"); title && title->is_string())
      title->as_string() += kRecoveredTitle;
    merged.push_back(std::move(renamed));
    taken.insert(new_id);
  }
  return merged;
}

Result<void> conversations_stash_unsaved(const ConversationStore& store) {
  const auto history = TRY(require_conversations_path());
  const fs::path copy = recovery_copy_path(history);
  if (same_file_location(copy, history)) return Error(kStashWouldReplace);
  // An earlier copy holds exchanges that are in no history (the history may
  // be the damaged file the page could not load): they join the new copy,
  // or, when that cannot take them all, the earlier copy is kept aside whole.
  ConversationStore written = store;
  auto read = read_whole_file(copy);
  if (const std::string* bytes = std::get_if<std::string>(&read)) {
    auto earlier = parse_conversation_store(*bytes);
    std::size_t left_out = 0;
    if (earlier && earlier->schema_version == kConversationSchema)
      written.conversations = merge_recovered_conversations(store.conversations, earlier->conversations, &left_out);
    if (!earlier || earlier->schema_version != kConversationSchema || left_out > 0) {
      written.conversations = store.conversations;
      TRY(keep_aside(copy, kRecoveryCopyKind, earlier ? "store.state.merge_refused" : "store.state.damaged"));
    }
  } else if (!std::get<FileReadFailure>(read).missing) {
    TRY(keep_aside(copy, kRecoveryCopyKind, "store.state.unreadable"));
  }
  if (auto written_copy = json_write_atomic(copy, codec::to_pretty(written)); !written_copy)
    return save_failure(written_copy.error(), kRecoveryCopyKind, copy);
  return {};
}

Result<ConversationRecoveryStatus> conversations_recovery_status() {
  const auto history = TRY(require_conversations_path());
  ConversationRecoveryStatus status;
  status.kept_copies = kept_aside_files(history);
  const fs::path copy_path = recovery_copy_path(history);
  auto read = read_whole_file(copy_path);
  if (auto* failure = std::get_if<FileReadFailure>(&read)) {
    if (failure->missing) return status;
    // There but not readable: said, never taken for no copy.
    status.present = true;
    status.message = unreadable_store_text(kRecoveryCopyKind.file, copy_path, failure->text);
    return status;
  }
  status.present = true;
  auto copy = parse_conversation_store(std::get<std::string>(read));
  if (!copy) {
    status.message = damaged_file_text(kStatusUnreadable, kRecoveryCopyKind, copy_path);
    return status;
  }
  if (copy->schema_version != kConversationSchema) {
    status.message = after_quoted(kStatusVersion, i18n_translate("recovery.other_version", {{"path", copy_path.string()}}));
    return status;
  }
  const std::size_t count = copy->conversations.size();
  status.readable = true;
  status.message = kStatusReadable;
  status.conversations = count > std::numeric_limits<std::uint32_t>::max()
                             ? std::numeric_limits<std::uint32_t>::max()
                             : static_cast<std::uint32_t>(count);
  return status;
}

Result<ConversationStore> conversations_recover() {
  const auto history_path = TRY(require_conversations_path());
  const fs::path copy_path = recovery_copy_path(history_path);
  auto read = read_whole_file(copy_path);
  if (auto* failure = std::get_if<FileReadFailure>(&read)) {
    if (failure->missing) return Error(kNoCopy);
    return Error(unreadable_store_text(kRecoveryCopyKind.file, copy_path, failure->text));
  }
  auto copy = parse_conversation_store(std::get<std::string>(read));
  if (!copy) return Error(kCopyUnreadable);
  if (copy->schema_version != kConversationSchema) return Error(kCopyVersion);
  // A damaged history is kept aside whole, and said; the copy's chats then
  // make the new history.
  if (history_damaged(history_path)) TRY(keep_aside(history_path, kHistoryKind, "store.state.damaged"));
  ConversationStore history = TRY(load_conversation_store(history_path));

  ConversationStore merged;
  merged.schema_version = kConversationSchema;
  merged.active_id = history.active_id.empty() ? copy->active_id : history.active_id;
  std::size_t left_out = 0;
  merged.conversations =
      merge_recovered_conversations(std::move(history.conversations), copy->conversations, &left_out);
  TRY(save_conversation_store(history_path, merged));
  // Chats the merge could not take stay in the copy, for an export.
  if (left_out > 0) return Error(kCopyPartlyTaken, std::string(refusal::kHistoryUpdatedCopyKept));

  std::error_code ec;
  if (!fs::remove(copy_path, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return Error(kCopyNotRemoved + ec.message(), std::string(refusal::kHistoryUpdatedCopyKept));
  }
  return merged;
}

Result<void> conversations_export_recovery(std::string_view destination_text) {
  const auto history = TRY(require_conversations_path());
  const fs::path copy = recovery_copy_path(history);
  const fs::path destination{std::string(destination_text)};
  // Compared by where the paths lead, not by how they are spelt: a link or
  // a "./" must not let the export replace either file.
  if (same_file_location(destination, history) || same_file_location(destination, copy))
    return Error(kExportOverHistory);
  auto read = read_whole_file(copy);
  if (auto* failure = std::get_if<FileReadFailure>(&read)) {
    if (failure->missing) return Error(kNoCopy);
    return Error(unreadable_store_text(kRecoveryCopyKind.file, copy, failure->text));
  }
  const std::string& bytes = std::get<std::string>(read);
  // The page names the destination: the export writes, new file or not,
  // only where the user chose in the save dialog, which asked before
  // replacing.
  if (!platform::take_save_choice(destination)) return Error(kExportUnchosen);
  // The atomic write makes the destination's missing folders. The file is
  // the user's, not a state file of ours: a link the user chose is
  // replaced as the save dialog asked.
  TRY(platform::atomic_replace_private(destination, bytes));
  auto back = read_whole_file(destination);
  if (auto* failure = std::get_if<FileReadFailure>(&back)) return Error(failure->text);
  if (std::get<std::string>(back) != bytes) return Error(kExportUnverified);
  return {};
}

}  // namespace mvd
