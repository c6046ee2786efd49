#include "models/storage/storage_apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/data_dir.hpp"
#include "app/journal_seal.hpp"
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/save_failure.hpp"
#include "app/start_notices.hpp"
#include "hardware/placement_store.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/projector_bindings.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/atomic_leftovers.hpp"
#include "platform/file_text.hpp"
#include "platform/private_files.hpp"
#include "platform/utf8.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/codec/codec.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

// The program's own words for a copy it refused to trust.
constexpr std::string_view kSourceChanged = "source changed while it was copied";
constexpr std::string_view kCopyIncomplete = "copy incomplete";

constexpr std::size_t kChunk = 65536;
constexpr int kMaxDepth = 32;

std::atomic<std::int64_t> move_pause_ms{0};

std::mutex exit_step_mutex;
std::string exit_step;

void exit_at_for_tests(std::string_view step) {
  std::lock_guard lock(exit_step_mutex);
  if (!exit_step.empty() && exit_step == step) ::_exit(137);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_regular_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_projector_name(const fs::path& file) {
  const std::string name = file.filename().string();
  return platform::is_valid_utf8(name) && platform::ascii_lower(name).starts_with("mmproj");
}

// Two spellings of one folder (a link, a bind mount, another text).
bool same_folder(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

bool sync_folder(const fs::path& folder) {
  platform::FileHandle fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

std::string relative_text(const fs::path& root, const fs::path& file) {
  const auto rest = path_rest(root.native(), file.native());
  std::string out;
  if (!rest) return out;
  for (const auto& name : *rest) out += (out.empty() ? "" : "/") + name;
  return out;
}

// The whole-entries view of an index: `models` as the values it holds.
std::optional<std::vector<json::Value>> parse_index_view(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* models = parsed->get("models");
  if (!models) return std::vector<json::Value>{};
  if (!models->is_array()) return std::nullopt;
  return models->as_array();
}

std::optional<std::string> relative_path_of(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  const std::string* rel = entry.get_string("relative_path");
  if (!rel) return std::nullopt;
  std::string text = *rel;
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Every non-folder below `dir`, walked without following links.
bool list_tree(const fs::path& dir, int depth, std::vector<fs::path>& out) {
  if (depth > kMaxDepth) return false;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (!list_tree(it->path(), depth + 1, out)) return false;
    } else {
      out.push_back(it->path());
    }
  }
  return !ec;
}

std::atomic<bool>* const kNoCancel = nullptr;

// The name a move's copy is made under beside its target.
std::string partial_name(const fs::path& target) { return target.native() + ".partial"; }

// What the move saw of a file once it had written or read it whole: the
// next start compares it with the file as it is instead of reading both
// files again. A copy is compared without its change time, which its
// rename into place moves on.
struct FileIdentity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
  static constexpr auto json_fields() {
    using R = FileIdentity;
    return codec::record<R>("FileIdentity", codec::field("dev", &R::dev), codec::field("ino", &R::ino),
                            codec::field("size", &R::size), codec::field("mtime_ns", &R::mtime_ns),
                            codec::field("ctime_ns", &R::ctime_ns));
  }
};

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

FileIdentity identity_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

// The entry at `path` (never followed) is still the one recorded.
bool unchanged_at(const std::string& path, const FileIdentity& recorded, bool with_ctime) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  FileIdentity now = identity_of(st);
  if (!with_ctime) now.ctime_ns = recorded.ctime_ns;
  return now == recorded;
}

// One entry copied beside its target as "<target>.partial", not yet in place.
struct Staged {
  fs::path source;
  fs::path named;  // the source through the store root's configured text
  fs::path target;
  fs::path partial;
  std::string relative;
  bool same_file = false;  // the target already is the source (a hard link)
  bool link = false;
  std::uint64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  FileIdentity source_id;  // the source as its bytes were read
  FileIdentity copy_id;    // the copy once written and flushed
};

// The journal of a move in progress, so that a move cut short by the end of
// the process is finished or undone at the next start. Each copy is named
// with the file it was made as (device and inode), so that only the move's
// own copies are ever removed, and, once whole, with what the source and
// the copy were then. The journal is sealed with the data folder's journal
// key: the start acts only on a journal this data folder wrote.
constexpr std::string_view kMoveJournalName = "storage-move-journal.json";

struct MoveJournalEntry {
  std::string source, target, partial, relative;
  bool same_file = false;
  bool made = false;  // dev and ino name the copy this move made
  std::uint64_t dev = 0, ino = 0;
  // Both known once the copy is whole.
  std::optional<FileIdentity> source_id, copy_id;
  static constexpr auto json_fields() {
    using R = MoveJournalEntry;
    return codec::record<R>("MoveJournalEntry", codec::field("source", &R::source), codec::field("target", &R::target),
                            codec::field("partial", &R::partial), codec::field("relative", &R::relative),
                            codec::field("same_file", &R::same_file), codec::field("made", &R::made),
                            codec::field("dev", &R::dev), codec::field("ino", &R::ino),
                            codec::field("source_id", &R::source_id).omit_if_empty(),
                            codec::field("copy_id", &R::copy_id).omit_if_empty());
  }
};

struct MoveJournal {
  // The real folders the move checked and writes; named_root, the store
  // root's text where it differs (the state files name the files by it).
  std::string category, source_root, dest;
  std::optional<std::string> named_root;
  // "copying": copies beside their targets; "placing": the copies renamed
  // into place and the entries moving; "configured": the configuration
  // names the new folder, the sources are going.
  std::string phase;
  std::vector<MoveJournalEntry> entries;
  std::optional<std::string> seal;  // of the journal without it
  static constexpr auto json_fields() {
    using R = MoveJournal;
    return codec::record<R>("MoveJournal", codec::field("category", &R::category),
                            codec::field("source_root", &R::source_root), codec::field("dest", &R::dest),
                            codec::field("named_root", &R::named_root),
                            codec::field("phase", &R::phase), codec::field("entries", &R::entries),
                            codec::field("seal", &R::seal));
  }
};

std::string sealed_text(const MoveJournal& journal) {
  MoveJournal unsealed = journal;
  unsealed.seal.reset();
  return codec::to_compact(unsealed);
}

std::optional<fs::path> move_journal_path() { return app_data_path(kMoveJournalName); }

// While copying, a lost journal costs only a spare copy: it is written
// without a flush; the phases that change what the index and the
// configuration say are flushed. Answers whether the journal holds it.
bool write_move_journal(MoveJournal& journal, const std::optional<JournalSeal>& seal, bool flush) {
  const auto path = move_journal_path();
  if (!path) return true;  // no data folder: no journal to keep
  if (!seal) return false;
  journal.seal = seal->of(sealed_text(journal));
  const std::string text = codec::to_compact(journal);
  return flush ? platform::atomic_replace_private(*path, text).ok() : platform::replace_unflushed(*path, text).ok();
}

void remove_move_journal() {
  if (const auto path = move_journal_path(); path && ::unlink(path->c_str()) == 0)
    (void)platform::flush_folder(path->parent_path());
}

// Removes `path` only while it is still the entry this move made there.
void remove_own(const fs::path& path, const Staged& s) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino) ::unlink(path.c_str());
}

// The system's text of the last failure.
Error system_failure() { return Error(std::strerror(errno)); }

// The source's bytes into the partial file (made afresh, never through a
// link), flushed. Any failure, a cancel included, removes the partial file;
// the system's text says why ("cancelled" for a cancel).
using OnMade = std::function<void(const Staged&)>;
constexpr std::string_view kCancelled = "cancelled";

Result<void> stage_file(Staged& s, std::vector<char>& buffer, std::atomic<bool>* cancel, const OnMade& on_made) {
  platform::FileHandle in(::open(s.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) return system_failure();
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  s.size = static_cast<std::uint64_t>(st.st_size);
  // O_EXCL: whatever stands at the partial's place is not this move's.
  platform::FileHandle out(
      ::open(s.partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) return system_failure();
  const auto drop = [&](Error why) -> Result<void> {
    out = platform::FileHandle();
    ::unlink(s.partial.c_str());
    return why;
  };
  struct stat made {};
  if (::fstat(out.get(), &made) != 0 || ::fchmod(out.get(), st.st_mode & 0777) != 0) return drop(system_failure());
  s.dev = made.st_dev;
  s.ino = made.st_ino;
  if (on_made) on_made(s);
  for (;;) {
    if (cancel && cancel->load()) return drop(Error(std::string(kCancelled)));
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop(system_failure());
    if (n == 0) break;
    if (!platform::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n))))
      return drop(system_failure());
    if (const auto pause = move_pause_ms.load(); pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  if (::fsync(out.get()) != 0) return drop(system_failure());
  struct stat written {}, read_whole {};
  if (::fstat(out.get(), &written) != 0 || ::fstat(in.get(), &read_whole) != 0) return drop(system_failure());
  // A source written to while it was read gives no copy to trust: what the
  // journal records of it must be what the copy holds. Said first: a copy
  // of another length is then the change's doing.
  if (identity_of(read_whole) != identity_of(st)) return drop(Error(std::string(kSourceChanged)));
  if (!S_ISREG(written.st_mode) || static_cast<std::uint64_t>(written.st_size) != s.size)
    return drop(Error(std::string(kCopyIncomplete)));
  if (::close(out.release()) != 0) {
    const Error why = system_failure();
    ::unlink(s.partial.c_str());
    return why;
  }
  s.source_id = identity_of(read_whole);
  s.copy_id = identity_of(written);
  return {};
}

// A link made again beside the target with the same text.
Result<void> stage_link(Staged& s) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(s.source, ec);
  if (ec) return Error(ec.message());
  if (::symlink(text.c_str(), s.partial.c_str()) != 0) return system_failure();
  struct stat made {}, source {};
  if (::lstat(s.partial.c_str(), &made) != 0 || ::lstat(s.source.c_str(), &source) != 0) {
    const Error why = system_failure();
    ::unlink(s.partial.c_str());
    return why;
  }
  s.link = true;
  s.dev = made.st_dev;
  s.ino = made.st_ino;
  s.source_id = identity_of(source);
  s.copy_id = identity_of(made);
  return {};
}

// `on_made` hears of the copy as soon as it exists, before its bytes.
Result<void> stage_entry(Staged& s, std::vector<char>& buffer, std::atomic<bool>* cancel,
                         const OnMade& on_made = {}) {
  s.partial = partial_name(s.target);
  struct stat st {};
  if (::lstat(s.source.c_str(), &st) != 0) return system_failure();
  TRY(platform::make_private_folders(s.target.parent_path()));
  if (S_ISLNK(st.st_mode)) {
    TRY(stage_link(s));
    if (on_made) on_made(s);
    return {};
  }
  return stage_file(s, buffer, cancel, on_made);
}

// The staged entry renamed over its target; the folder is flushed by the caller.
Result<void> place_staged(const Staged& s) {
  if (::rename(s.partial.c_str(), s.target.c_str()) != 0) return system_failure();
  struct stat placed {};
  if (::lstat(s.target.c_str(), &placed) != 0) return system_failure();
  if (!s.link && static_cast<std::uint64_t>(placed.st_size) != s.size) return Error("copy incomplete");
  return {};
}

Result<void> copy_entry(const fs::path& source, const fs::path& target, std::vector<char>& buffer) {
  Staged s;
  s.source = source;
  s.target = target;
  TRY(stage_entry(s, buffer, kNoCancel));
  if (auto placed = place_staged(s); !placed) {
    remove_own(s.partial, s);
    return placed;
  }
  if (!sync_folder(target.parent_path())) return system_failure();
  return {};
}

// The cause of a failed write or copy in French words.
std::string french_cause(const Error& cause) {
  const auto names = [&](int code) { return cause.message.find(std::strerror(code)) != std::string::npos; };
  if (cause.message == kSourceChanged) return i18n_translate("storage.cause.changed");
  if (cause.message == kCopyIncomplete) return i18n_translate("storage.cause.incomplete");
  if (is_disk_full_text(cause.message)) return i18n_translate("storage.cause.full");
  if (names(EISDIR)) return i18n_translate("storage.cause.folder");
  if (names(ENOTDIR)) return i18n_translate("storage.cause.file");
  if (names(EROFS)) return i18n_translate("storage.cause.read_only");
  if (names(EACCES) || names(EPERM)) return i18n_translate("storage.cause.denied");
  return i18n_translate("storage.cause.other");
}

// What could not be saved (the catalog's `key` with `path` and the cause),
// "Disque plein : …" for a full disk, with the system's text as details.
std::string unsaved_text(const Error& cause, std::string_view kind, std::string_view key, const fs::path& path) {
  const std::string sentence =
      i18n_translate(key, {{"path", plain_path_text(path)}, {"cause", french_cause(cause)}});
  // save_failure_text gives the system's words once, as the details.
  return save_failure_text(cause, kind, sentence);
}

enum class Presence { Missing, Unreadable, Present };
Presence index_presence(const fs::path& file, std::string& bytes, Error& why) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) {
    const int error = errno;
    why = Error(std::strerror(error));
    return error == ENOENT ? Presence::Missing : Presence::Unreadable;
  }
  auto read = platform::read_regular_file(file);
  if (!read) {
    why = read.error();
    return Presence::Unreadable;
  }
  bytes = std::move(read->bytes);
  return Presence::Present;
}

constexpr std::string_view kIndexKind = "l’index de la bibliothèque de modèles";

// The entries of `relatives` from the index in `from` to the index in `to`,
// under one hold of the index lock. The destination is written first; when
// the source then cannot be written the destination gets its former bytes
// back, so each entry stays in exactly one index. The relative texts whose
// entries moved, or what failed, in French.
Result<std::vector<std::string>> move_index_entries(const fs::path& from, const fs::path& to,
                                                    const std::vector<std::string>& relatives) {
  std::lock_guard lock(store_index_lock());
  const fs::path source_index = from / "index.json";
  std::string bytes;
  Error why;
  if (index_presence(source_index, bytes, why) != Presence::Present) return std::vector<std::string>{};
  auto models = parse_index_view(bytes);
  if (!models) return damaged_store_error(kStoreIndexKind, source_index);
  std::vector<std::pair<std::string, json::Value>> taken;
  for (const auto& relative : relatives)
    if (auto moved = take_index_entries(*models, relative)) taken.emplace_back(relative, std::move(*moved));
  if (taken.empty()) return std::vector<std::string>{};
  const fs::path dest_index = to / "index.json";
  std::vector<json::Value> dest_models;
  std::string dest_bytes;
  const Presence dest_presence = index_presence(dest_index, dest_bytes, why);
  switch (dest_presence) {
    case Presence::Missing:
      break;
    case Presence::Unreadable:
      return Error(with_technical_details(damaged_store_error(kStoreIndexKind, dest_index).message, why.message));
    case Presence::Present: {
      auto parsed = parse_index_view(dest_bytes);
      if (!parsed) return damaged_store_error(kStoreIndexKind, dest_index);
      dest_models = std::move(*parsed);
    }
  }
  std::vector<std::string> moved;
  for (auto& [relative, entry] : taken) {
    drop_index_entries(dest_models, relative);
    dest_models.push_back(std::move(entry));
    moved.push_back(relative);
  }
  if (auto made = platform::make_private_folders(to); !made)
    return Error(unsaved_text(made.error(), kIndexKind, "storage.index_unsaved", dest_index));
  if (auto written = json_write_atomic(dest_index, index_entries_to_json(dest_models)); !written)
    return Error(unsaved_text(written.error(), kIndexKind, "storage.index_unsaved", dest_index));
  if (auto written = json_write_atomic(source_index, index_entries_to_json(*models)); !written) {
    if (dest_presence == Presence::Missing) ::unlink(dest_index.c_str());
    else (void)json_write_atomic(dest_index, dest_bytes);
    return Error(unsaved_text(written.error(), kIndexKind, "storage.index_unsaved", source_index));
  }
  return moved;
}

// A file whose model paths a move rewrites, with what it held before.
struct RewrittenDocument {
  fs::path path;
  std::string before;
};

// The documents that name model files by their path, rewritten in one step
// for every file of a move: each document is read and changed in memory
// first, then written; when one cannot be written, those written before it
// get their former bytes back and the move goes no further. A document that
// cannot be read or parsed names nothing the move can see and is left as it
// is. The writers of those documents are kept out (the placement edit lock,
// the configuration gate of the presets and the runtime selection, the
// projector bindings' lock) from the rewrite until the holder is dropped,
// so that what is put back on a later failure loses no write made meanwhile.
class ReferenceRewrite {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  static Result<ReferenceRewrite> run(const Pairs& pairs) {
    ReferenceRewrite r;
    r.config_hold_ = TRY(store_hold_config_writes());
    r.placement_hold_ = hold_placement_edits();
    r.companions_hold_ = std::unique_lock(companions_lock());
    std::vector<std::optional<fs::path>> documents{
        override_path(env::model_capability_cache), override_path(env::runtime_selection_file),
        model_companions_file_path(), app_data_path("agent-presets.json"), placement_file_path()};
    std::vector<std::pair<fs::path, std::string>> planned;
    for (const auto& path : documents) {
      if (!path) continue;
      struct stat st {};
      if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) continue;
      // One that is there but does not read keeps the old paths: said, so
      // that the user knows which file still names the former place.
      auto read = platform::read_regular_file_no_link(*path);
      auto doc = read ? json::parse(read->bytes) : Result<json::Value>(read.error());
      if (!doc) {
        tell_in_answer(with_technical_details(
                           i18n_translate("storage.references_kept", {{"path", plain_path_text(*path)}}), doc.message()),
                       path->string());
        continue;
      }
      bool changed = false;
      for (const auto& [from, to] : pairs) changed = replace_path_strings(*doc, from, to) || changed;
      if (changed) planned.emplace_back(*path, json::to_pretty(*doc));
      if (changed) r.written_.push_back({*path, std::move(read->bytes)});
    }
    for (std::size_t i = 0; i < planned.size(); ++i) {
      if (auto written = json_write_atomic(planned[i].first, planned[i].second); !written) {
        r.written_.resize(i);
        r.restore();
        return Error(unsaved_text(written.error(), "les chemins des modèles", "storage.references_unsaved",
                                  planned[i].first));
      }
    }
    return r;
  }
  // Every document rewritten gets its former bytes back.
  void restore() {
    for (const auto& d : written_) (void)json_write_atomic(d.path, d.before);
    written_.clear();
  }

 private:
  std::shared_ptr<void> config_hold_;
  std::unique_lock<std::mutex> placement_hold_;
  std::unique_lock<std::mutex> companions_hold_;
  std::vector<RewrittenDocument> written_;
};

// The pairs of path texts a move rewrites: each file's real path and, when
// the store root was named through a link, its path by that name.
ReferenceRewrite::Pairs moved_pairs(const std::vector<Staged>& staged) {
  ReferenceRewrite::Pairs out;
  for (const auto& s : staged) {
    out.emplace_back(plain_path_text(s.source), plain_path_text(s.target));
    if (!s.named.empty() && !same_path(s.named.native(), s.source.native()))
      out.emplace_back(plain_path_text(s.named), plain_path_text(s.target));
  }
  return out;
}

bool category_moves_files(std::string_view category) {
  return category == "models" || category == "vision" || category == "runtime";
}

std::mutex claim_mutex;
bool apply_running = false;

// The one running apply, from its guards until its answer.
class ApplyClaim {
 public:
  static std::unique_ptr<ApplyClaim> take() {
    std::lock_guard lock(claim_mutex);
    if (apply_running || storage_move_running()) return nullptr;
    apply_running = true;
    return std::unique_ptr<ApplyClaim>(new ApplyClaim());
  }
  ~ApplyClaim() {
    scope_.reset();
    std::lock_guard lock(claim_mutex);
    apply_running = false;
  }

 private:
  ApplyClaim() : scope_(std::in_place) {}
  std::optional<StorageMoveScope> scope_;
};

Result<StorageStatus> code(std::string_view text) { return Result<StorageStatus>(fail(std::string(text))); }
// "busy", the code the page knows, then why in French.
Result<StorageStatus> busy(std::string_view key) {
  return code(std::string(kApplyBusy) + ": " + i18n_translate(key));
}

// A folder's canonical form; its own text when it cannot be resolved.
fs::path resolved_folder(const fs::path& folder) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(folder, ec);
  return ec ? folder : out;
}

// One folder lies inside the other: a move between them would copy files
// into the folder it empties, or list as its own the files it writes.
bool nested_folders(const fs::path& a, const fs::path& b) {
  const fs::path ra = resolved_folder(a);
  const fs::path rb = resolved_folder(b);
  const auto a_in_b = path_rest(rb.native(), ra.native());
  const auto b_in_a = path_rest(ra.native(), rb.native());
  return (a_in_b && !a_in_b->empty()) || (b_in_a && !b_in_a->empty());
}

// The destination paths where something that is not the file to move
// already stands: the move would replace it.
std::vector<std::string> move_conflicts(const fs::path& source_root, const fs::path& dest,
                                        const std::vector<fs::path>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    const std::string relative = relative_text(source_root, file);
    if (relative.empty()) continue;
    const fs::path target = join_store_path(dest.native(), relative);
    struct stat src {}, dst {};
    if (::lstat(target.c_str(), &dst) == 0 &&
        !(::lstat(file.c_str(), &src) == 0 && src.st_dev == dst.st_dev && src.st_ino == dst.st_ino))
      out.push_back(plain_path_text(target));
    // The move's own copy is made under this name; a file there is someone's.
    const fs::path partial = partial_name(target);
    if (::lstat(partial.c_str(), &dst) == 0) out.push_back(plain_path_text(partial));
  }
  return out;
}

std::string joined_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

struct StorageMove::Plan {
  std::unique_ptr<ApplyClaim> claim;
  std::string category;
  bool move = false;
  fs::path dest;
  std::optional<std::uint64_t> free_bytes;
  fs::path config_path;
  StorageConfig config;
  fs::path source_root;  // resolved, as dest
  fs::path named_root;   // the store root as the configuration names it
  std::vector<fs::path> files;
  std::uint64_t total = 0;
  std::optional<JournalSeal> seal;  // a move's, taken before anything moves
  StorageMoveHold hold;              // the source folder, until the move answers
};

fs::path category_current_root(const StorageConfig& c, std::string_view category) {
  if (category == "vision")
    return !c.vision_follows_models && !is_blank(c.vision_root) ? c.vision_root : c.model_preferred;
  if (category == "runtime") {
    if (!is_blank(c.runtime_root)) return c.runtime_root;
    if (auto found = first_runtime_folder(store_managed_runtime_dirs())) return *found;
    return c.model_preferred;
  }
  if (category == "cache") return c.cache_root;
  if (category == "logs") return c.log_root;
  return c.model_preferred;
}

std::optional<fs::path> first_runtime_folder(const std::vector<fs::path>& dirs) {
  for (const auto& dir : dirs)
    if (is_regular_at(dir / "runtime-manifest.json")) return dir;
  return std::nullopt;
}

namespace {

// The files of category_files_to_move below `real_root`, the current root
// already resolved.
std::vector<fs::path> files_to_move(const StorageConfig& c, std::string_view category, const fs::path& real_root) {
  if (category == "models" || category == "vision") {
    const fs::path& root = real_root;
    auto read = platform::read_regular_file(root / "index.json");
    if (!read) return {};
    auto models = parse_index_view(read->bytes);
    if (!models) return {};
    std::vector<fs::path> out;
    for (const auto& entry : *models) {
      const auto text = relative_path_of(entry);
      if (!text || is_blank(*text)) continue;
      const auto rel = entry_relative_path(*text);
      if (!rel) continue;
      const fs::path joined = join_store_path(root.native(), rel->native());
      if (!check_store_path(root, joined)) continue;
      if (is_projector_name(joined) == (category == "vision")) out.push_back(joined);
    }
    return dedupe_paths(out);
  }
  if (category == "runtime") {
    if (is_blank(c.runtime_root) && !first_runtime_folder(store_managed_runtime_dirs())) return {};
    const fs::path& root = real_root;
    for (const auto& name : path_parts(root.native()).names)
      if (name == "resources") return {};
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    std::vector<fs::path> out;
    if (!list_tree(root, 0, out)) return {};
    return out;
  }
  return {};
}

}  // namespace

std::vector<fs::path> category_files_to_move(const StorageConfig& c, std::string_view category) {
  return files_to_move(c, category, resolved_folder(category_current_root(c, category)));
}

std::uint64_t total_file_bytes(const std::vector<fs::path>& files) {
  std::uint64_t sum = 0;
  for (const auto& f : files) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      sum = add_saturating(sum, static_cast<std::uint64_t>(st.st_size));
  }
  return sum;
}

Result<void> copy_dir_tree(const fs::path& from, const fs::path& to) {
  if (path_rest(from.native(), to.native()) || same_folder(from, to)) return fail("copy into itself");
  std::vector<fs::path> files;
  if (!list_tree(from, 0, files)) return fail("listing failed");
  std::vector<char> buffer(kChunk, 0);
  for (const auto& file : files) {
    const fs::path target = fs::path(join_store_path(to.native(), relative_text(from, file)));
    if (auto copied = copy_entry(file, target, buffer); !copied)
      return fail("copy failed: " + plain_path_text(file) + ": " + copied.message());
  }
  return {};
}

bool managed_runtime_complete(const fs::path& dir) {
  auto read = platform::read_regular_file(dir / "runtime-manifest.json");
  if (!read) return false;
  auto doc = json::parse(read->bytes);
  if (!doc || !doc->is_object()) return false;
  const std::string* exe = doc->get_string("executable");
  if (!exe) return false;
  const auto rel = entry_relative_path(*exe);
  return rel && is_regular_at(dir / *rel);
}

bool replace_path_strings(json::Value& v, std::string_view from, std::string_view to) {
  bool changed = false;
  switch (v.kind()) {
    case json::Kind::String:
      if (same_path(v.as_string(), from) && v.as_string() != to) {
        v = json::Value(std::string(to));
        changed = true;
      }
      break;
    case json::Kind::Array:
      for (auto& item : v.as_array()) changed = replace_path_strings(item, from, to) || changed;
      break;
    case json::Kind::Object:
      for (auto& member : v.as_object())
        if (member.key != "runtime_id") changed = replace_path_strings(member.value, from, to) || changed;
      break;
    default:
      break;
  }
  return changed;
}

std::optional<json::Value> take_index_entries(std::vector<json::Value>& models, std::string_view relative) {
  std::optional<json::Value> last;
  std::vector<json::Value> kept;
  for (auto& entry : models) {
    if (relative_path_of(entry) == relative) last = std::move(entry);
    else kept.push_back(std::move(entry));
  }
  models = std::move(kept);
  return last;
}

void drop_index_entries(std::vector<json::Value>& models, std::string_view relative) {
  std::erase_if(models, [&](const json::Value& e) { return relative_path_of(e) == relative; });
}

std::string index_entries_to_json(const std::vector<json::Value>& models) {
  json::Object o;
  o.set("models", json::Value(json::Array(models)));
  return json::to_pretty(json::Value(std::move(o)));
}

StorageMove::StorageMove(std::unique_ptr<Plan> plan) : plan_(std::move(plan)) {}
StorageMove::~StorageMove() = default;
StorageMove::StorageMove(StorageMove&&) noexcept = default;
StorageMove& StorageMove::operator=(StorageMove&&) noexcept = default;

void StorageMove::abandon() {
  if (!plan_) return;
  if (plan_->move) set_migration_status(false, "failed", 0, plan_->total);
  plan_.reset();
}

Result<StorageStatus> StorageMove::run() {
  Plan& p = *plan_;
  MoveJournal journal;
  journal.category = p.category;
  journal.source_root = p.source_root.string();
  journal.dest = p.dest.string();
  if (!p.named_root.empty() && !same_path(p.named_root.native(), p.source_root.native()))
    journal.named_root = p.named_root.string();
  journal.phase = "copying";
  const bool journalled = p.move && !p.files.empty();
  const auto finish = [&](Result<StorageStatus> answer) {
    // Whatever the outcome, the move is settled here: nothing is left for
    // the next start to finish or undo.
    if (journalled) remove_move_journal();
    plan_.reset();
    return answer;
  };
  // A move copies every file beside its target first, so a cancel or a
  // failure while copying only removes those copies: the sources, their
  // entries and the configuration are as they were, and every model stays
  // where the configuration finds it. Only once every copy is complete are
  // they renamed into place, the entries moved, the model paths of the
  // state files rewritten, the configuration written, and then the sources
  // removed.
  std::vector<Staged> staged;
  std::vector<std::string> moved_entries;
  std::uint64_t completed = 0;
  const bool indexed = p.category == "models" || p.category == "vision";
  // This move's copies removed, whether still partial or renamed into place.
  const auto discard = [&] {
    for (const auto& s : staged) {
      if (s.same_file) continue;
      remove_own(s.partial, s);
      remove_own(s.target, s);
    }
  };
  const auto failed = [&](std::string_view answer) {
    set_migration_status(false, "failed", completed, p.total);
    return finish(code(answer));
  };
  // A write that failed: the code, then what could not be saved and why.
  const auto failed_with = [&](std::string_view answer, const std::string& text) {
    return failed(std::string(answer) + ": " + text);
  };
  if (p.move) {
    std::vector<char> buffer(kChunk, 0);
    auto& cancel = migration_cancel_flag();
    for (const auto& file : p.files) {
      Staged s;
      s.source = file;
      s.relative = relative_text(p.source_root, file);
      s.target = join_store_path(p.dest.native(), s.relative);
      if (journal.named_root) s.named = join_store_path(*journal.named_root, s.relative);
      struct stat src {};
      const auto stop = [&] {
        discard();
        return failed(kApplyFailed);
      };
      if (cancel.load() || s.relative.empty() || ::lstat(file.c_str(), &src) != 0) return stop();
      const std::uint64_t size = S_ISREG(src.st_mode) ? static_cast<std::uint64_t>(src.st_size) : 0;
      if (!p.free_bytes || *p.free_bytes < add_saturating(std::max<std::uint64_t>(size, 1), kMoveMargin))
        return stop();
      // The destination already is this very file (a hard link): it is
      // neither copied over nor removed, only its entry moves.
      struct stat dst {};
      s.same_file = ::lstat(s.target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;
      MoveJournalEntry entry;
      entry.source = s.source.string();
      entry.target = s.target.string();
      entry.partial = partial_name(s.target);
      entry.relative = s.relative;
      entry.same_file = s.same_file;
      journal.entries.push_back(std::move(entry));
      // Named before it is made: a copy cut before its inode is noted is
      // still known by its name and its bytes.
      (void)write_move_journal(journal, p.seal, false);
      const auto made = [&](const Staged& copy) {
        journal.entries.back().made = true;
        journal.entries.back().dev = static_cast<std::uint64_t>(copy.dev);
        journal.entries.back().ino = static_cast<std::uint64_t>(copy.ino);
        (void)write_move_journal(journal, p.seal, false);
      };
      if (!s.same_file) {
        if (auto copied = stage_entry(s, buffer, &cancel, made); !copied) {
          discard();
          if (copied.message() == kCancelled) return failed(kApplyFailed);
          return failed_with(kApplyFailed, unsaved_text(copied.error(), "la copie des fichiers",
                                                        "storage.copy_failed", s.source));
        }
        journal.entries.back().source_id = s.source_id;
        journal.entries.back().copy_id = s.copy_id;
      }
      staged.push_back(std::move(s));
      completed = add_saturating(completed, size);
      set_migration_status(true, "moving", completed, p.total);
    }
    // Past the last chunk a cancel no longer stops the move.
    // Without that record a kill from here on would leave the next start
    // no way to finish or undo the move: it stops while only copies exist.
    if (journalled) {
      journal.phase = "placing";
      if (!write_move_journal(journal, p.seal, true)) {
        discard();
        return failed(kApplyFailed);
      }
    }
    std::vector<fs::path> folders;
    for (const auto& s : staged) {
      if (s.same_file) continue;
      if (auto placed = place_staged(s); !placed) {
        discard();
        return failed_with(kApplyFailed,
                           unsaved_text(placed.error(), "la copie des fichiers", "storage.copy_failed", s.source));
      }
      if (std::find(folders.begin(), folders.end(), s.target.parent_path()) == folders.end())
        folders.push_back(s.target.parent_path());
    }
    for (const auto& folder : folders) {
      if (!sync_folder(folder)) {
        const Error why = system_failure();
        discard();
        return failed_with(kApplyFailed, unsaved_text(why, "la copie des fichiers", "storage.copy_failed", folder));
      }
    }
    exit_at_for_tests("placed");
    if (indexed) {
      std::vector<std::string> relatives;
      for (const auto& s : staged) relatives.push_back(s.relative);
      auto moved = move_index_entries(p.source_root, p.dest, relatives);
      if (!moved) {
        discard();
        return failed_with(kApplyFailed, moved.message());
      }
      moved_entries = std::move(*moved);
    }
    exit_at_for_tests("indexed");
  }
  // Puts the entries back with their sources when the command fails after
  // they moved; the copies go only when no index names them any more.
  const auto undo = [&](std::string answer) {
    if (!p.move) return finish(code(answer));
    if (moved_entries.empty() || move_index_entries(p.dest, p.source_root, moved_entries)) discard();
    return failed(answer);
  };
  if (p.category == "runtime" && !is_regular_at(p.dest / "runtime-manifest.json")) {
    if (auto found = first_runtime_folder(store_managed_runtime_dirs())) {
      if (auto copied = copy_dir_tree(*found, p.dest); !copied) {
        const std::string text = i18n_translate("storage.runtime_failed", {{"path", plain_path_text(p.dest)}});
        return undo(std::string(kApplyFailed) + ": " + with_technical_details(text, copied.message()));
      }
      if (!managed_runtime_complete(p.dest)) return undo(std::string(kApplyFailed));
    }
  }
  // The state files that name the moved files by their path follow them,
  // all of them or none, before the configuration says where they are.
  std::optional<ReferenceRewrite> references;
  if (p.move && !staged.empty()) {
    auto rewritten = ReferenceRewrite::run(moved_pairs(staged));
    if (!rewritten) return undo(std::string(kApplyFailed) + ": " + rewritten.message());
    references = std::move(rewritten).value();
  }
  const std::string dest_text = plain_path_text(p.dest);
  StorageConfig& c = p.config;
  if (p.category == "vision") {
    c.vision_root = dest_text;
    c.vision_follows_models = false;
  } else if (p.category == "runtime") {
    c.runtime_root = dest_text;
  } else if (p.category == "cache") {
    c.cache_root = dest_text;
  } else if (p.category == "logs") {
    c.log_root = dest_text;
  } else {
    if (std::find(c.model_roots.begin(), c.model_roots.end(), dest_text) == c.model_roots.end())
      c.model_roots.push_back(dest_text);
    c.model_preferred = dest_text;
  }
  if (auto written = json_write_atomic(p.config_path, codec::to_pretty(c)); !written) {
    if (references) references->restore();
    return undo(std::string(kApplyStorage) + ": " +
                unsaved_text(written.error(), kStorageConfigFileKind.saved, "storage.config_unsaved", p.config_path));
  }
  references.reset();
  // A journal that cannot say the configuration is written keeps the
  // sources: they stay as spare copies rather than being removed unrecorded.
  bool configured_recorded = true;
  if (journalled) {
    journal.phase = "configured";
    configured_recorded = write_move_journal(journal, p.seal, true);
    exit_at_for_tests("configured");
  }
  if (p.move) {
    // The copies are in place and named by the configuration: the sources
    // can go. One that cannot be removed stays as a spare copy, and so does
    // one that a server runs from after all (said): the hold keeps starts
    // out, the check is the last word before a file goes.
    for (const auto& s : staged) {
      if (s.same_file || !configured_recorded) continue;
      if (store_instance_holds(s.source.string()) || (!s.named.empty() && store_instance_holds(s.named.string()))) {
        tell_in_answer(i18n_translate("storage.source_in_use", {{"path", plain_path_text(s.source)}}));
        continue;
      }
      // Written to since its copy was made whole: its bytes are not the copy's.
      if (!unchanged_at(s.source.string(), s.source_id, true)) {
        tell_in_answer(i18n_translate("storage.source_changed_kept", {{"path", plain_path_text(s.source)}}));
        continue;
      }
      ::unlink(s.source.c_str());
    }
    set_migration_status(false, "available", completed, p.total);
  }
  return finish(storage_status());
}

std::variant<Result<StorageStatus>, StorageMove> storage_apply_begin(std::string_view category, std::string_view path,
                                                                     std::string_view mode) {
  if (mode == "cancel") return Result<StorageStatus>(storage_status());
  auto claim = ApplyClaim::take();
  if (!claim) return busy("storage.busy_apply");
  const fs::path chosen{std::string(trim_white_space(path))};
  const auto managed = managed_folder_path(chosen, category);
  if (!managed) return code(kStorageInvalid);
  const auto config_path = storage_config_path();
  if (!config_path) return code(std::string(kApplyStorage) + ": " + i18n_translate("storage.no_config_path"));
  // The defaults stand in for a damaged file in the views; written, they
  // would replace it.
  if (auto damaged = storage_config_damaged_text()) return code(*damaged);
  auto plan = std::make_unique<StorageMove::Plan>();
  plan->claim = std::move(claim);
  plan->category = std::string(category);
  plan->config_path = *config_path;
  plan->config = load_storage_config();
  plan->move = mode == "move";
  // A refused move makes nothing: every check that can refuse it runs on
  // the folders as they are, before the destination is made.
  // A store root or a destination named through a link (or a linked
  // parent) is resolved once, here: the checks, the copies, the index, the
  // journal and the configuration all name that one real folder.
  const fs::path real_dest = resolved_folder(*managed);
  if (plan->move) {
    plan->named_root = category_current_root(plan->config, category);
    plan->source_root = resolved_folder(plan->named_root);
    // No server may run, none start and no preset or role change begin (it
    // starts servers and rewrites the files whose model paths the move
    // rewrites) while the move runs: the folder it takes files from is held
    // until it answers.
    const auto refusal = [&]() -> std::optional<std::string> {
      // A change under way is said first: the server it may run is its own.
      if (!store_hold_config_writes()) return std::string(kApplyBusy) + ": " + i18n_translate("storage.busy_change");
      if (const auto running = store_running_instance_models(); !running.empty()) {
        std::vector<std::string> names;
        for (const auto& model : running) names.push_back(fs::path(model).filename().string());
        return std::string(kApplyBusy) + ": " + i18n_translate("storage.busy_server", {{"models", joined_list(names)}});
      }
      return std::nullopt;
    };
    auto hold = StorageMoveHold::take({plan->source_root, plan->named_root}, refusal);
    if (!hold) return code(hold.message());
    plan->hold = std::move(hold).value();
    if (category == "cache" && !store_download_idle()) return busy("storage.busy_download");
    if (category_moves_files(category)) {
      // One folder under two spellings (a link, a linked parent): a move
      // onto itself would copy each file over itself.
      if (same_path(plan->source_root.native(), real_dest.native()) || same_folder(plan->source_root, real_dest))
        return code(i18n_translate("storage.same"));
      if (nested_folders(plan->source_root, real_dest)) return code(i18n_translate("storage.nested"));
      plan->files = files_to_move(plan->config, category, plan->source_root);
    }
    if (auto conflicts = move_conflicts(plan->source_root, real_dest, plan->files); !conflicts.empty())
      return code(i18n_translate("storage.conflicts", {{"files", joined_list(conflicts)}}));
    plan->total = total_file_bytes(plan->files);
  }
  // The folders the preparation is about to make, removed again when the
  // move is refused after it.
  std::vector<fs::path> made;
  for (fs::path at = *managed; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) break;
    made.push_back(at);
  }
  const auto unmake = [&] {
    for (const auto& folder : made) ::rmdir(folder.c_str());
  };
  auto prepared = prepare_managed_folder(chosen, category);
  // The folder made must be the one judged: a link changed meanwhile
  // refuses the apply.
  const fs::path made_dest = prepared ? resolved_folder(prepared->managed) : fs::path();
  if (!prepared || !same_path(made_dest.native(), real_dest.native())) {
    unmake();
    return code(kStorageInvalid);
  }
  plan->dest = made_dest;
  plan->free_bytes = prepared->free_bytes;
  if (plan->move) {
    if (plan->total != 0 &&
        (!plan->free_bytes || *plan->free_bytes < add_saturating(plan->total, kMoveMargin))) {
      unmake();
      return code(kApplySpace);
    }
    // Without a seal the next start could not tell this move's journal
    // from one planted in the data folder: nothing moves.
    if (!plan->files.empty() && move_journal_path()) {
      auto seal = JournalSeal::open(true);
      if (!seal) {
        unmake();
        // A key the program cannot use is said with what to do about it.
        const auto key = seal_key_problem_text();
        return code(std::string(kApplyFailed) + ": " +
                    (key ? *key : with_technical_details(i18n_translate("storage.unsealed"), seal.message())));
      }
      plan->seal = std::move(seal).value();
    }
    migration_cancel_flag().store(false);
    set_migration_status(true, "moving", 0, plan->total);
  }
  return StorageMove(std::move(plan));
}

namespace {

// Both regular files, read through no link; `a`'s bytes are all of `b`'s
// (or, with `prefix`, the start of them).
bool same_bytes(const fs::path& a, const fs::path& b, bool prefix) {
  platform::FileHandle fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  platform::FileHandle fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat sa {}, sb {};
  if (!fa.valid() || !fb.valid() || ::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return false;
  if (prefix ? sa.st_size > sb.st_size : sa.st_size != sb.st_size) return false;
  std::vector<char> x(kChunk), y(kChunk);
  for (;;) {
    const ssize_t n = ::read(fa.get(), x.data(), x.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::read(fb.get(), y.data() + got, static_cast<std::size_t>(n) - got);
      if (m < 0 && errno == EINTR) continue;
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (std::memcmp(x.data(), y.data(), got) != 0) return false;
  }
}

// The entry at `path` is the very copy the journal says this move made.
bool own_copy_at(const std::string& path, const MoveJournalEntry& e) {
  struct stat st {};
  return e.made && ::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == e.dev &&
         static_cast<std::uint64_t>(st.st_ino) == e.ino;
}

// The copy at `path` is this move's, and it and its source are both as
// they were when the copy was whole, so they hold the same bytes: known
// from what the journal recorded, without reading either file.
bool copy_still_matches(const std::string& path, const MoveJournalEntry& e) {
  if (!own_copy_at(path, e) || !e.source_id || !e.copy_id) return false;
  if (!unchanged_at(path, *e.copy_id, false) || !unchanged_at(e.source, *e.source_id, true)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISLNK(st.st_mode)) return true;
  std::error_code a, b;
  const fs::path copy_text = fs::read_symlink(path, a), source_text = fs::read_symlink(e.source, b);
  return !a && !b && copy_text == source_text;
}

// A journal entry as the move writes it: one relative name below both
// roots, the copy beside its target.
bool well_formed(const MoveJournal& j, const MoveJournalEntry& e) {
  if (e.relative.empty() || e.relative.front() == '/') return false;
  for (const auto& part : fs::path(e.relative))
    if (part == "." || part == "..") return false;
  return e.source == join_store_path(j.source_root, e.relative) &&
         e.target == join_store_path(j.dest, e.relative) && e.partial == partial_name(e.target);
}

// The temporaries of atomic writes a kill left in the move's two folders
// (an index cut at its rename), removed; their paths.
std::vector<std::string> remove_move_leftovers(const MoveJournal& j) {
  std::vector<std::string> out;
  for (const std::string& folder : {j.dest, j.source_root})
    for (const auto& removed : platform::remove_atomic_temps(fs::path(folder)))
      out.push_back(plain_path_text(removed));
  return out;
}

}  // namespace

std::optional<fs::path> storage_move_journal_path() { return move_journal_path(); }

void recover_interrupted_storage_move() {
  const auto path = move_journal_path();
  if (!path) return;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0 && errno == ENOENT) return;
  // Anything but a move this data folder sealed, over the folders the
  // configuration gives its category, is left as it is and said.
  const auto keep = [&](std::string_view key, std::string_view details, std::initializer_list<Placeholder> more = {}) {
    std::string text = i18n_translate(key, {{"path", path->string()}});
    text = fill_placeholders(text, more);
    report_start_notice(with_technical_details(std::move(text), details));
  };
  // Read only when it is a regular file of the user's own that no one else
  // may write, in the real data folder, and never waited on.
  auto entry = open_state_entry(*path);
  if (!entry)
    return report_journal_left("start.journal.move", *path, entry.message() == platform::kLinkOnTheWay
                                                                ? platform::kLinkAtEntry
                                                                : std::string_view(entry.message()));
  auto read = platform::read_own_file(*entry);
  if (!read) return report_journal_left("start.journal.move", *path, read.message());
  auto parsed = codec::from_text<MoveJournal>(read->bytes);
  if (!parsed) {
    keep("start.move_journal_unreadable", parsed.message());
    return;
  }
  const MoveJournal j = std::move(parsed).value();
  const bool known = category_moves_files(j.category) &&
                     (j.phase == "copying" || j.phase == "placing" || j.phase == "configured") &&
                     std::all_of(j.entries.begin(), j.entries.end(),
                                 [&](const MoveJournalEntry& e) { return well_formed(j, e); });
  if (!known) {
    keep("start.move_journal_unreadable", "");
    return;
  }
  const auto seal = JournalSeal::open(false);
  if (!j.seal || !seal || !seal->holds(sealed_text(j), *j.seal)) {
    keep("start.move_journal_unsealed", seal ? "" : seal.message());
    return;
  }
  // Finished when the configuration names the new folder, undone when it
  // still names the old one; a configuration that names neither (or does
  // not read) leaves the journal's folders alone.
  const bool damaged_config = storage_config_damaged_text().has_value();
  const fs::path named_now = category_current_root(load_storage_config(), j.category);
  const fs::path now = resolved_folder(named_now);
  const bool at_dest = !damaged_config && same_path(now.native(), j.dest);
  const bool at_source = !damaged_config && (same_path(now.native(), j.source_root) ||
                                             (j.named_root && same_path(named_now.native(), *j.named_root)));
  const bool finishing = at_dest && j.phase != "copying";
  const bool undoing = at_source && j.phase != "configured";
  if (!finishing && !undoing) {
    keep("start.move_journal_roots", "", {{"source", j.source_root}, {"dest", j.dest}});
    return;
  }
  const bool indexed = j.category == "models" || j.category == "vision";
  const auto named_source = [&](const MoveJournalEntry& e) {
    return j.named_root ? join_store_path(*j.named_root, e.relative) : e.source;
  };
  if (finishing) {
    // The state files name every moved file at its new place, then each
    // source goes where its own copy stands in place, both unchanged.
    ReferenceRewrite::Pairs pairs;
    for (const auto& e : j.entries) {
      pairs.emplace_back(plain_path_text(fs::path(e.source)), plain_path_text(fs::path(e.target)));
      if (j.named_root)
        pairs.emplace_back(plain_path_text(fs::path(named_source(e))), plain_path_text(fs::path(e.target)));
    }
    if (auto rewritten = ReferenceRewrite::run(pairs); !rewritten) {
      keep("start.move_references_kept", rewritten.message());
      return;
    }
    for (const auto& e : j.entries)
      if (!e.same_file && copy_still_matches(e.target, e)) ::unlink(e.source.c_str());
    const auto leftovers = remove_move_leftovers(j);
    remove_move_journal();
    std::string text = i18n_translate("start.move_finished", {{"path", plain_path_text(fs::path(j.dest))}});
    if (!leftovers.empty()) text += " " + i18n_translate("start.move_leftovers", {{"paths", joined_list(leftovers)}});
    report_start_notice(std::move(text));
    return;
  }
  // Undone: the entries go back to the source index and the state files to
  // the sources' paths, then the move's own copies go, each only while it
  // and its source are as they were when it was made.
  if (j.phase == "placing" && indexed) {
    std::vector<std::string> relatives;
    for (const auto& e : j.entries) relatives.push_back(e.relative);
    if (auto back = move_index_entries(fs::path(j.dest), fs::path(j.source_root), relatives); !back) {
      keep("start.move_journal_unreadable", back.message());
      return;
    }
  }
  if (j.phase == "placing") {
    ReferenceRewrite::Pairs pairs;
    for (const auto& e : j.entries)
      pairs.emplace_back(plain_path_text(fs::path(e.target)), plain_path_text(fs::path(named_source(e))));
    if (auto rewritten = ReferenceRewrite::run(pairs); !rewritten) {
      keep("start.move_references_kept", rewritten.message());
      return;
    }
  }
  for (const auto& e : j.entries) {
    if (e.same_file) continue;
    // A copy cut before its inode was noted: named by the journal, made
    // after the move found nothing there, and holding only the source's
    // first bytes.
    if (own_copy_at(e.partial, e) || (!e.made && same_bytes(e.partial, e.source, true))) ::unlink(e.partial.c_str());
    if (copy_still_matches(e.target, e)) ::unlink(e.target.c_str());
  }
  const auto leftovers = remove_move_leftovers(j);
  remove_move_journal();
  std::string text = i18n_translate("start.move_undone", {{"path", plain_path_text(fs::path(j.source_root))}});
  if (!leftovers.empty()) text += " " + i18n_translate("start.move_leftovers", {{"paths", joined_list(leftovers)}});
  report_start_notice(std::move(text));
}

void set_store_move_pause_for_tests(std::chrono::milliseconds pause) { move_pause_ms.store(pause.count()); }

void set_store_move_exit_for_tests(std::string step) {
  std::lock_guard lock(exit_step_mutex);
  exit_step = std::move(step);
}

Result<StorageStatus> storage_apply(std::string_view category, std::string_view path, std::string_view mode) {
  auto begun = storage_apply_begin(category, path, mode);
  if (auto* answer = std::get_if<Result<StorageStatus>>(&begun)) return std::move(*answer);
  return std::get<StorageMove>(begun).run();
}

}  // namespace mvd::models
