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
#include "app/json_store.hpp"
#include "app/message_catalog.hpp"
#include "app/start_notices.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/projector_bindings.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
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
};

// The journal of a move in progress, so that a move cut short by the end of
// the process is finished or undone at the next start. Each copy is named
// with the file it was made as (device and inode), so that only the move's
// own copies are ever removed.
constexpr std::string_view kMoveJournalName = "storage-move-journal.json";

struct MoveJournalEntry {
  std::string source, target, partial, relative;
  bool same_file = false;
  bool made = false;  // dev and ino name the copy this move made
  std::uint64_t dev = 0, ino = 0;
  static constexpr auto json_fields() {
    using R = MoveJournalEntry;
    return codec::record<R>("MoveJournalEntry", codec::field("source", &R::source), codec::field("target", &R::target),
                            codec::field("partial", &R::partial), codec::field("relative", &R::relative),
                            codec::field("same_file", &R::same_file), codec::field("made", &R::made),
                            codec::field("dev", &R::dev), codec::field("ino", &R::ino));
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
  static constexpr auto json_fields() {
    using R = MoveJournal;
    return codec::record<R>("MoveJournal", codec::field("category", &R::category),
                            codec::field("source_root", &R::source_root), codec::field("dest", &R::dest),
                            codec::field("named_root", &R::named_root),
                            codec::field("phase", &R::phase), codec::field("entries", &R::entries));
  }
};

std::optional<fs::path> move_journal_path() { return app_data_path(kMoveJournalName); }

// While copying, a lost journal costs only a spare copy: it is written
// without a flush; the phases that change what the index and the
// configuration say are flushed. Answers whether the journal holds it.
bool write_move_journal(const MoveJournal& journal, bool flush) {
  const auto path = move_journal_path();
  if (!path) return true;  // no data folder: no journal to keep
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

// The source's bytes into the partial file (made afresh, never through a
// link), flushed. Any failure, a cancel included, removes the partial file.
using OnMade = std::function<void(const Staged&)>;

bool stage_file(Staged& s, std::vector<char>& buffer, std::atomic<bool>* cancel, const OnMade& on_made) {
  platform::FileHandle in(::open(s.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // O_EXCL: whatever stands at the partial's place is not this move's.
  platform::FileHandle out(
      ::open(s.partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) return false;
  const auto drop = [&] {
    out = platform::FileHandle();
    ::unlink(s.partial.c_str());
    return false;
  };
  struct stat made {};
  if (::fstat(out.get(), &made) != 0 || ::fchmod(out.get(), st.st_mode & 0777) != 0) return drop();
  s.dev = made.st_dev;
  s.ino = made.st_ino;
  if (on_made) on_made(s);
  for (;;) {
    if (cancel && cancel->load()) return drop();
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return drop();
    if (n == 0) break;
    if (!platform::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return drop();
    if (const auto pause = move_pause_ms.load(); pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
  struct stat written {};
  if (::fstat(out.get(), &written) != 0 || !S_ISREG(written.st_mode) ||
      static_cast<std::uint64_t>(written.st_size) != s.size || ::fsync(out.get()) != 0)
    return drop();
  if (::close(out.release()) != 0) {
    ::unlink(s.partial.c_str());
    return false;
  }
  return true;
}

// A link made again beside the target with the same text.
bool stage_link(Staged& s) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(s.source, ec);
  if (ec) return false;
  if (::symlink(text.c_str(), s.partial.c_str()) != 0) return false;
  struct stat made {};
  if (::lstat(s.partial.c_str(), &made) != 0) {
    ::unlink(s.partial.c_str());
    return false;
  }
  s.link = true;
  s.dev = made.st_dev;
  s.ino = made.st_ino;
  return true;
}

// `on_made` hears of the copy as soon as it exists, before its bytes.
bool stage_entry(Staged& s, std::vector<char>& buffer, std::atomic<bool>* cancel, const OnMade& on_made = {}) {
  s.partial = partial_name(s.target);
  struct stat st {};
  if (::lstat(s.source.c_str(), &st) != 0) return false;
  if (!platform::make_private_folders(s.target.parent_path())) return false;
  if (S_ISLNK(st.st_mode)) {
    if (!stage_link(s)) return false;
    if (on_made) on_made(s);
    return true;
  }
  return stage_file(s, buffer, cancel, on_made);
}

// The staged entry renamed over its target; the folder is flushed by the caller.
bool place_staged(const Staged& s) {
  if (::rename(s.partial.c_str(), s.target.c_str()) != 0) return false;
  struct stat placed {};
  return ::lstat(s.target.c_str(), &placed) == 0 && (s.link || static_cast<std::uint64_t>(placed.st_size) == s.size);
}

bool copy_entry(const fs::path& source, const fs::path& target, std::vector<char>& buffer) {
  Staged s;
  s.source = source;
  s.target = target;
  if (!stage_entry(s, buffer, kNoCancel)) return false;
  if (!place_staged(s)) {
    remove_own(s.partial, s);
    return false;
  }
  return sync_folder(target.parent_path());
}

enum class Presence { Missing, Unreadable, Present };
Presence index_presence(const fs::path& file, std::string& bytes) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT ? Presence::Missing : Presence::Unreadable;
  auto read = platform::read_regular_file(file);
  if (!read) return Presence::Unreadable;
  bytes = std::move(read->bytes);
  return Presence::Present;
}

// The entries of `relatives` from the index in `from` to the index in `to`,
// under one hold of the index lock. The destination is written first; when
// the source then cannot be written the destination gets its former bytes
// back, so each entry stays in exactly one index. The relative texts whose
// entries moved, or nothing on a failure.
std::optional<std::vector<std::string>> move_index_entries(const fs::path& from, const fs::path& to,
                                                           const std::vector<std::string>& relatives) {
  std::lock_guard lock(store_index_lock());
  const fs::path source_index = from / "index.json";
  std::string bytes;
  if (index_presence(source_index, bytes) != Presence::Present) return std::vector<std::string>{};
  auto models = parse_index_view(bytes);
  if (!models) return std::nullopt;
  std::vector<std::pair<std::string, json::Value>> taken;
  for (const auto& relative : relatives)
    if (auto moved = take_index_entries(*models, relative)) taken.emplace_back(relative, std::move(*moved));
  if (taken.empty()) return std::vector<std::string>{};
  const fs::path dest_index = to / "index.json";
  std::vector<json::Value> dest_models;
  std::string dest_bytes;
  const Presence dest_presence = index_presence(dest_index, dest_bytes);
  switch (dest_presence) {
    case Presence::Missing:
      break;
    case Presence::Unreadable:
      return std::nullopt;
    case Presence::Present: {
      auto parsed = parse_index_view(dest_bytes);
      if (!parsed) return std::nullopt;
      dest_models = std::move(*parsed);
    }
  }
  std::vector<std::string> moved;
  for (auto& [relative, entry] : taken) {
    drop_index_entries(dest_models, relative);
    dest_models.push_back(std::move(entry));
    moved.push_back(relative);
  }
  if (!platform::make_private_folders(to) || !json_write_atomic(dest_index, index_entries_to_json(dest_models)))
    return std::nullopt;
  if (!json_write_atomic(source_index, index_entries_to_json(*models))) {
    if (dest_presence == Presence::Missing) ::unlink(dest_index.c_str());
    else (void)json_write_atomic(dest_index, dest_bytes);
    return std::nullopt;
  }
  return moved;
}

// The moved file's path in the documents that name model files; a document
// is written only when it changed, and failures leave it as it was.
void rewrite_references(const std::string& from, const std::string& to) {
  const auto rewrite = [&](const std::optional<fs::path>& path) {
    if (!path) return;
    auto read = platform::read_regular_file(*path);
    if (!read) return;
    auto doc = json::parse(read->bytes);
    if (!doc) return;
    if (replace_path_strings(*doc, from, to)) (void)json_write_atomic(*path, json::to_pretty(*doc));
  };
  rewrite(override_path(env::model_capability_cache));
  rewrite(override_path(env::runtime_selection_file));
  std::lock_guard lock(companions_lock());
  rewrite(model_companions_file_path());
}

// A moved file's references, by its real path and by the store root's
// configured text when that was a link to it.
void rewrite_moved(const fs::path& source, const fs::path& named, const fs::path& target) {
  rewrite_references(plain_path_text(source), plain_path_text(target));
  if (!named.empty() && !same_path(named.native(), source.native()))
    rewrite_references(plain_path_text(named), plain_path_text(target));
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
    if (!copy_entry(file, target, buffer)) return fail("copy failed: " + plain_path_text(file));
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
  // they renamed into place, the entries moved, the configuration written,
  // and then the sources removed.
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
      journal.entries.push_back({s.source.string(), s.target.string(), partial_name(s.target), s.relative,
                                 s.same_file});
      // Named before it is made: a copy cut before its inode is noted is
      // still known by its name and its bytes.
      (void)write_move_journal(journal, false);
      const auto made = [&](const Staged& copy) {
        journal.entries.back().made = true;
        journal.entries.back().dev = static_cast<std::uint64_t>(copy.dev);
        journal.entries.back().ino = static_cast<std::uint64_t>(copy.ino);
        (void)write_move_journal(journal, false);
      };
      if (!s.same_file && !stage_entry(s, buffer, &cancel, made)) return stop();
      staged.push_back(std::move(s));
      completed = add_saturating(completed, size);
      set_migration_status(true, "moving", completed, p.total);
    }
    // Past the last chunk a cancel no longer stops the move.
    // Without that record a kill from here on would leave the next start
    // no way to finish or undo the move: it stops while only copies exist.
    if (journalled) {
      journal.phase = "placing";
      if (!write_move_journal(journal, true)) {
        discard();
        return failed(kApplyFailed);
      }
    }
    std::vector<fs::path> folders;
    for (const auto& s : staged) {
      if (s.same_file) continue;
      if (!place_staged(s)) {
        discard();
        return failed(kApplyFailed);
      }
      if (std::find(folders.begin(), folders.end(), s.target.parent_path()) == folders.end())
        folders.push_back(s.target.parent_path());
    }
    for (const auto& folder : folders) {
      if (!sync_folder(folder)) {
        discard();
        return failed(kApplyFailed);
      }
    }
    exit_at_for_tests("placed");
    if (indexed) {
      std::vector<std::string> relatives;
      for (const auto& s : staged) relatives.push_back(s.relative);
      auto moved = move_index_entries(p.source_root, p.dest, relatives);
      if (!moved) {
        discard();
        return failed(kApplyFailed);
      }
      moved_entries = std::move(*moved);
    }
    exit_at_for_tests("indexed");
  }
  // Puts the entries back with their sources when the command fails after
  // they moved; the copies go only when no index names them any more.
  const auto undo = [&](std::string_view answer) {
    if (!p.move) return finish(code(answer));
    if (moved_entries.empty() || move_index_entries(p.dest, p.source_root, moved_entries)) discard();
    return failed(answer);
  };
  if (p.category == "runtime" && !is_regular_at(p.dest / "runtime-manifest.json")) {
    if (auto found = first_runtime_folder(store_managed_runtime_dirs())) {
      if (!copy_dir_tree(*found, p.dest) || !managed_runtime_complete(p.dest)) return undo(kApplyFailed);
    }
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
  if (!json_write_atomic(p.config_path, codec::to_pretty(c))) return undo(kApplyStorage);
  // A journal that cannot say the configuration is written keeps the
  // sources: they stay as spare copies rather than being removed unrecorded.
  bool configured_recorded = true;
  if (journalled) {
    journal.phase = "configured";
    configured_recorded = write_move_journal(journal, true);
    exit_at_for_tests("configured");
  }
  if (p.move) {
    // The copies are in place and named by the configuration: the sources
    // can go. One that cannot be removed stays as a spare copy.
    for (const auto& s : staged) {
      rewrite_moved(s.source, s.named, s.target);
      if (!s.same_file && configured_recorded) ::unlink(s.source.c_str());
    }
    set_migration_status(false, "available", completed, p.total);
  }
  return finish(storage_status());
}

std::variant<Result<StorageStatus>, StorageMove> storage_apply_begin(std::string_view category, std::string_view path,
                                                                     std::string_view mode) {
  if (mode == "cancel") return Result<StorageStatus>(storage_status());
  auto claim = ApplyClaim::take();
  if (!claim) return code(kApplyBusy);
  const fs::path chosen{std::string(trim_white_space(path))};
  const auto managed = managed_folder_path(chosen, category);
  if (!managed) return code(kStorageInvalid);
  const auto config_path = storage_config_path();
  if (!config_path) return code(kApplyStorage);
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
    if (!store_running_instance_models().empty()) return code(kApplyBusy);
    if (category == "cache" && !store_download_idle()) return code(kApplyBusy);
    plan->named_root = category_current_root(plan->config, category);
    plan->source_root = resolved_folder(plan->named_root);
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

bool identical_files(const fs::path& a, const fs::path& b) { return same_bytes(a, b, false); }

// The entry at `path` is the very copy the journal says this move made.
bool own_copy_at(const std::string& path, const MoveJournalEntry& e) {
  struct stat st {};
  return e.made && ::lstat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == e.dev &&
         static_cast<std::uint64_t>(st.st_ino) == e.ino;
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

std::string configured_text(const StorageConfig& c, std::string_view category) {
  if (category == "vision") return c.vision_root;
  if (category == "runtime") return c.runtime_root;
  return c.model_preferred;
}

}  // namespace

void recover_interrupted_storage_move() {
  const auto path = move_journal_path();
  if (!path) return;
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) return;
  std::optional<MoveJournal> journal;
  if (auto file = platform::read_regular_file(*path))
    if (auto parsed = codec::from_text<MoveJournal>(file->bytes)) journal = std::move(parsed).value();
  const bool known = journal && category_moves_files(journal->category) &&
                     (journal->phase == "copying" || journal->phase == "placing" || journal->phase == "configured") &&
                     std::all_of(journal->entries.begin(), journal->entries.end(),
                                 [&](const MoveJournalEntry& e) { return well_formed(*journal, e); });
  if (!known) {
    report_start_notice(i18n_translate("start.move_journal_unreadable", {{"path", path->string()}}));
    return;
  }
  const MoveJournal& j = *journal;
  const bool indexed = j.category == "models" || j.category == "vision";
  // Finished when the configuration already names the new folder: the
  // sources go, each only where its own identical copy stands in place.
  const bool configured = j.phase == "configured" ||
                          (j.phase == "placing" && configured_text(load_storage_config(), j.category) ==
                                                       plain_path_text(fs::path(j.dest)));
  if (configured) {
    for (const auto& e : j.entries) {
      if (e.same_file || !own_copy_at(e.target, e)) continue;
      if (!identical_files(e.source, e.target)) continue;
      rewrite_moved(e.source, j.named_root ? fs::path(join_store_path(*j.named_root, e.relative)) : fs::path(),
                    e.target);
      ::unlink(e.source.c_str());
    }
    remove_move_journal();
    report_start_notice(i18n_translate("start.move_finished", {{"path", plain_path_text(fs::path(j.dest))}}));
    return;
  }
  // Undone: the entries go back to the source index, then the move's own
  // copies go, each only while its source is still whole beside it.
  if (j.phase == "placing" && indexed) {
    std::vector<std::string> relatives;
    for (const auto& e : j.entries) relatives.push_back(e.relative);
    if (!move_index_entries(fs::path(j.dest), fs::path(j.source_root), relatives)) {
      report_start_notice(i18n_translate("start.move_journal_unreadable", {{"path", path->string()}}));
      return;
    }
  }
  for (const auto& e : j.entries) {
    if (e.same_file) continue;
    // A copy cut before its inode was noted: named by the journal, made
    // after the move found nothing there, and holding only the source's
    // first bytes.
    if (own_copy_at(e.partial, e) || (!e.made && same_bytes(e.partial, e.source, true))) ::unlink(e.partial.c_str());
    if (own_copy_at(e.target, e) && identical_files(e.source, e.target)) ::unlink(e.target.c_str());
  }
  remove_move_journal();
  report_start_notice(i18n_translate("start.move_undone", {{"path", plain_path_text(fs::path(j.source_root))}}));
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
