#include "models/storage/storage_apply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <mutex>
#include <system_error>

#include "app/data_dir.hpp"
#include "app/json_store.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/projector_bindings.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/file_text.hpp"
#include "platform/utf8.hpp"
#include "records/json/parse.hpp"
#include "records/json/value.hpp"
#include "records/json/writer.hpp"
#include "records/unicode_space.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 65536;
constexpr int kMaxDepth = 32;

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

// The source's bytes into "<target>.partial" (made afresh, never through a
// link), flushed, renamed over the target, the folder flushed. A cancel or a
// copy error leaves the partial file; a wrong size removes it.
bool copy_file_flushed(const fs::path& source, const fs::path& target, std::vector<char>& buffer,
                       std::atomic<bool>* cancel) {
  platform::FileHandle in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!in.valid() || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto expected = static_cast<std::uint64_t>(st.st_size);
  const fs::path partial = target.native() + ".partial";
  ::unlink(partial.c_str());
  platform::FileHandle out(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid() || ::fchmod(out.get(), st.st_mode & 0777) != 0) return false;
  for (;;) {
    if (cancel && cancel->load()) return false;
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!platform::write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return false;
  }
  struct stat written {};
  if (::fstat(out.get(), &written) != 0 || !S_ISREG(written.st_mode) ||
      static_cast<std::uint64_t>(written.st_size) != expected) {
    out = platform::FileHandle();
    ::unlink(partial.c_str());
    return false;
  }
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return false;
  if (::rename(partial.c_str(), target.c_str()) != 0) return false;
  if (!sync_folder(target.parent_path())) return false;
  struct stat placed {};
  return ::lstat(target.c_str(), &placed) == 0 && static_cast<std::uint64_t>(placed.st_size) == expected;
}

// A link made again beside the target with the same text, then renamed over it.
bool copy_link(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  const fs::path text = fs::read_symlink(source, ec);
  if (ec) return false;
  const fs::path partial = target.native() + ".partial";
  ::unlink(partial.c_str());
  if (::symlink(text.c_str(), partial.c_str()) != 0) return false;
  if (::rename(partial.c_str(), target.c_str()) != 0) return false;
  return sync_folder(target.parent_path());
}

bool copy_entry(const fs::path& source, const fs::path& target, std::vector<char>& buffer, std::atomic<bool>* cancel) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return false;
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return false;
  if (S_ISLNK(st.st_mode)) return copy_link(source, target);
  return copy_file_flushed(source, target, buffer, cancel);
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

// The file's entry from the source index to the destination's; the
// destination is written first, so a cut leaves the entry in both.
bool move_index_entry(const fs::path& source_root, const fs::path& dest, const std::string& relative) {
  std::lock_guard lock(store_index_lock());
  const fs::path source_index = source_root / "index.json";
  std::string bytes;
  if (index_presence(source_index, bytes) != Presence::Present) return true;
  auto models = parse_index_view(bytes);
  if (!models) return false;
  auto moved = take_index_entries(*models, relative);
  if (!moved) return true;
  const fs::path dest_index = dest / "index.json";
  std::vector<json::Value> dest_models;
  std::string dest_bytes;
  switch (index_presence(dest_index, dest_bytes)) {
    case Presence::Missing:
      break;
    case Presence::Unreadable:
      return false;
    case Presence::Present: {
      auto parsed = parse_index_view(dest_bytes);
      if (!parsed) return false;
      dest_models = std::move(*parsed);
    }
  }
  drop_index_entries(dest_models, relative);
  dest_models.push_back(std::move(*moved));
  if (!json_write_atomic(dest_index, index_entries_to_json(dest_models))) return false;
  return static_cast<bool>(json_write_atomic(source_index, index_entries_to_json(*models)));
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

}  // namespace

struct StorageMove::Plan {
  std::unique_ptr<ApplyClaim> claim;
  std::string category;
  bool move = false;
  fs::path dest;
  std::optional<std::uint64_t> free_bytes;
  fs::path config_path;
  StorageConfig config;
  fs::path source_root;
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

std::vector<fs::path> category_files_to_move(const StorageConfig& c, std::string_view category) {
  if (category == "models" || category == "vision") {
    const fs::path root = category_current_root(c, category);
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
    fs::path root;
    if (!is_blank(c.runtime_root)) root = c.runtime_root;
    else if (auto found = first_runtime_folder(store_managed_runtime_dirs())) root = *found;
    else return {};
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
    if (!copy_entry(file, target, buffer, kNoCancel)) return fail("copy failed: " + plain_path_text(file));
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
  const auto finish = [&](Result<StorageStatus> answer) {
    plan_.reset();
    return answer;
  };
  if (p.move) {
    std::vector<char> buffer(kChunk, 0);
    std::uint64_t completed = 0;
    auto& cancel = migration_cancel_flag();
    const bool indexed = p.category == "models" || p.category == "vision";
    for (const auto& file : p.files) {
      const std::string relative = relative_text(p.source_root, file);
      const fs::path target = join_store_path(p.dest.native(), relative);
      const auto failed = [&] {
        set_migration_status(false, "failed", completed, p.total);
        return finish(code(kApplyFailed));
      };
      struct stat src {};
      if (cancel.load() || relative.empty() || ::lstat(file.c_str(), &src) != 0) return failed();
      const std::uint64_t size = S_ISREG(src.st_mode) ? static_cast<std::uint64_t>(src.st_size) : 0;
      const std::uint64_t next = add_saturating(completed, size);
      if (!p.free_bytes || *p.free_bytes < add_saturating(std::max<std::uint64_t>(size, 1), kMoveMargin))
        return failed();
      // The destination already is this very file (a hard link): it is
      // neither copied over nor removed, only its entry moves.
      struct stat dst {};
      const bool same_file =
          ::lstat(target.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;
      if (!same_file && !copy_entry(file, target, buffer, &cancel)) return failed();
      if (indexed && !move_index_entry(p.source_root, p.dest, relative)) return failed();
      if (!same_file && ::unlink(file.c_str()) != 0) return failed();
      rewrite_references(plain_path_text(file), plain_path_text(target));
      completed = next;
      set_migration_status(true, "moving", completed, p.total);
    }
    set_migration_status(false, "available", completed, p.total);
  }
  if (p.category == "runtime" && !is_regular_at(p.dest / "runtime-manifest.json")) {
    if (auto found = first_runtime_folder(store_managed_runtime_dirs())) {
      if (!copy_dir_tree(*found, p.dest) || !managed_runtime_complete(p.dest)) return finish(code(kApplyFailed));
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
  if (!json_write_atomic(p.config_path, codec::to_pretty(c))) return finish(code(kApplyStorage));
  return finish(storage_status());
}

std::variant<Result<StorageStatus>, StorageMove> storage_apply_begin(std::string_view category, std::string_view path,
                                                                     std::string_view mode) {
  if (mode == "cancel") return Result<StorageStatus>(storage_status());
  auto claim = ApplyClaim::take();
  if (!claim) return code(kApplyBusy);
  auto prepared = prepare_managed_folder(std::string(trim_white_space(path)), category);
  if (!prepared) return code(kStorageInvalid);
  const auto config_path = storage_config_path();
  if (!config_path) return code(kApplyStorage);
  auto plan = std::make_unique<StorageMove::Plan>();
  plan->claim = std::move(claim);
  plan->category = std::string(category);
  plan->dest = prepared->managed;
  plan->free_bytes = prepared->free_bytes;
  plan->config_path = *config_path;
  plan->config = load_storage_config();
  plan->move = mode == "move";
  if (plan->move) {
    if (!store_running_instance_models().empty()) return code(kApplyBusy);
    if (category == "cache" && !store_download_idle()) return code(kApplyBusy);
    plan->source_root = category_current_root(plan->config, category);
    // One folder under two spellings: moving would copy each file onto
    // itself and then delete it.
    if (!same_folder(plan->source_root, plan->dest))
      plan->files = category_files_to_move(plan->config, category);
    plan->total = total_file_bytes(plan->files);
    if (plan->total != 0 &&
        (!plan->free_bytes || *plan->free_bytes < add_saturating(plan->total, kMoveMargin)))
      return code(kApplySpace);
    migration_cancel_flag().store(false);
    set_migration_status(true, "moving", 0, plan->total);
  }
  return StorageMove(std::move(plan));
}

Result<StorageStatus> storage_apply(std::string_view category, std::string_view path, std::string_view mode) {
  auto begun = storage_apply_begin(category, path, mode);
  if (auto* answer = std::get_if<Result<StorageStatus>>(&begun)) return std::move(*answer);
  return std::get<StorageMove>(begun).run();
}

}  // namespace mvd::models
