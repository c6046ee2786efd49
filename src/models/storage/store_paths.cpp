/*
 * Compares paths by component, finds the model roots, and decides whether a path names a regular
 * file below a root with no link on the way. check_store_path judges by name; open_store_file runs
 * it first, then walks again through folder descriptors, so that its caller can act on the opened
 * folder instead of a path. The code also gathers the GGUF names that the app's documents mention.
 * Two process-wide slots hold replaceable file hooks and the callbacks of neighbouring parts,
 * which have a default when none is installed.
 */
#include "models/storage/store_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "app/data_dir.hpp"
#include "models/storage/projector_bindings.hpp"
#include "models/storage/storage_config.hpp"
#include "platform/private_files.hpp"
#include "platform/process_output.hpp"
#include "records/json/parse.hpp"
#include "records/json/text_reader.hpp"
#include "records/json/value.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::strerror(err); }

// The four statics from here on are never freed, so they can still be used while the process
// exits.
std::mutex& seams_lock() {
  static auto* m = new std::mutex();
  return *m;
}
StoreFileSeams& seams_slot() {
  static auto* s = new StoreFileSeams();
  return *s;
}
std::mutex& neighbours_lock() {
  static auto* m = new std::mutex();
  return *m;
}
StoreNeighbours& neighbours_slot() {
  static auto* n = new StoreNeighbours();
  return *n;
}

std::optional<fs::path> real_path(const fs::path& p) {
  // realpath allocates the result, which is ours to free, and fails unless the whole path exists.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

Result<fs::path> canonical_or_error(const fs::path& p) {
  if (auto c = real_path(p)) return *c;
  // Reads the errno that realpath left, so the failure branch of real_path must do nothing that
  // could change it.
  return fail(system_text(errno));
}

// Pairs [former, new] of the migration list; nothing when the file is absent,
// unreadable or not an array of two-string arrays.
std::optional<std::vector<std::string>> migration_new_paths() {
  const auto file = app_data_path("storage-migration-paths.json");
  if (!file) return std::nullopt;
  auto read = platform::read_regular_file(*file);
  if (!read) return std::nullopt;
  auto doc = json::parse(read->bytes);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& pair : doc->as_array()) {
    if (!pair.is_array() || pair.as_array().size() != 2) return std::nullopt;
    for (const auto& s : pair.as_array())
      if (!s.is_string()) return std::nullopt;
    out.push_back(pair.as_array()[1].as_string());
  }
  return out;
}

bool is_link(const struct stat& st) { return S_ISLNK(st.st_mode); }

void keep_gguf_string(const std::string& s, std::vector<std::string>& out) {
  // 5 is the length of ".gguf". Only the copied tail is lowered: "M.GGUF" is kept in its own
  // spelling.
  if (s.size() < 5) return;
  std::string tail = s.substr(s.size() - 5);
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (tail == ".gguf") out.push_back(s);
}

// The strings of one value in the order the text holds them (a parsed value
// keeps its members sorted by name); false on a fault.
bool walk_in_reading_order(json::TextReader& r, std::vector<std::string>& out) {
  // The reader's calls answer true on a fault, the reverse of this function, hence the negated
  // returns.
  const int c = r.skip_ws();
  if (c == '"') {
    r.eat();
    std::string s;
    if (r.parse_str(s)) return false;
    keep_gguf_string(s, out);
    return true;
  }
  if (c != '[' && c != '{') return !r.ignore_value();
  const bool array = c == '[';
  if (r.enter()) return false;
  r.eat();
  bool first = true;
  for (;;) {
    bool has = false;
    if (array ? r.has_next_element(first, has) : r.has_next_key(first, has)) return false;
    if (!has) break;
    if (!array) {
      r.eat();  // the key's opening quote
      // A member's name is parsed just to move past it: {"a.gguf": "b.gguf"} yields "b.gguf"
      // alone.
      std::string key;
      if (r.parse_str(key) || r.parse_object_colon()) return false;
    }
    if (!walk_in_reading_order(r, out)) return false;
  }
  r.leave();
  return !(array ? r.end_seq() : r.end_map());
}

// The root as its components: a trailing "/" would make lstat and O_NOFOLLOW
// follow a root that is itself a link.
fs::path lexical_root(const fs::path& root) {
  const PathParts parts = path_parts(root.native());
  std::string text = parts.absolute ? "/" : "";
  // "/m/./store/" becomes "/m/store"; the path is not resolved on disk and ".." stays.
  for (std::size_t i = 0; i < parts.names.size(); ++i) text += (i ? "/" : "") + parts.names[i];
  return fs::path(text);  // an empty root stays empty and names no folder
}

}  // namespace

// Splits without touching the disk: "/a//./b/" is absolute with names a and b, and "" is relative
// with none. ".." is kept as a name, since dropping it with its parent would be wrong across a
// link; callers that must stay below a root have to refuse it themselves.
PathParts path_parts(std::string_view text) {
  PathParts p;
  p.absolute = !text.empty() && text.front() == '/';
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view name = text.substr(start, end - start);
    if (!name.empty() && name != ".") p.names.emplace_back(name);
    start = end + 1;
  }
  return p;
}

bool same_path(std::string_view a, std::string_view b) { return path_parts(a) == path_parts(b); }

// The names of path below root, matched whole: for root "/m/a", "/m/a/b/x" gives b and x, while
// "/m/ab/x" gives nothing. Equal paths give an empty list, which callers must tell apart from
// nullopt.
std::optional<std::vector<std::string>> path_rest(std::string_view root, std::string_view path) {
  const PathParts r = path_parts(root);
  PathParts p = path_parts(path);
  if (r.absolute != p.absolute || r.names.size() > p.names.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.names.size(); ++i)
    if (r.names[i] != p.names[i]) return std::nullopt;
  return std::vector<std::string>(p.names.begin() + static_cast<std::ptrdiff_t>(r.names.size()), p.names.end());
}

// Joins as text, unlike the "/" of fs::path, where an absolute right side replaces the left. An
// empty root returns the relative text unchanged.
std::string join_store_path(std::string_view root, std::string_view relative) {
  std::string out(root);
  if (!out.empty() && out.back() != '/') out += '/';
  out += relative;
  return out;
}

std::vector<fs::path> dedupe_paths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> kept;
  std::vector<std::string> identities;
  for (const auto& p : paths) {
    // Resolved paths decide equality, so a link and its target count once; a path that does not
    // resolve stands for itself. The first spelling given is the one kept.
    const std::string identity = real_path(p).value_or(p).string();
    bool seen = false;
    for (const auto& i : identities) seen = seen || same_path(i, identity);
    if (seen) continue;
    identities.push_back(identity);
    kept.push_back(p);
  }
  return kept;
}

std::vector<fs::path> model_store_roots() {
  // The override stands alone: neither the configured roots nor the migration list is consulted.
  if (auto store = env_override_value(env::model_store.variable, EnvForm::Trimmed)) return {fs::path(*store)};
  std::vector<fs::path> roots;
  for (const auto& r : load_storage_config().model_roots) roots.emplace_back(r);
  // Fixed before any addition, so that a migrated path is admitted by a configured root and never
  // by another migrated one.
  const std::size_t configured = roots.size();
  if (auto former = migration_new_paths()) {
    for (const auto& text : *former) {
      const std::string candidate = plain_path_text(fs::path(text));
      for (std::size_t i = 0; i < configured; ++i) {
        // A migrated folder counts as a root when it holds an index.json that check_store_path
        // accepts below a configured root. With root /m and candidate /m/b, the path tested is
        // /m/b/index.json.
        if (check_store_path(roots[i], join_store_path(candidate, "index.json"))) {
          roots.emplace_back(candidate);
          break;
        }
      }
    }
  }
  return dedupe_paths(roots);
}

std::vector<fs::path> external_model_dirs() {
  const char* home = std::getenv("USERPROFILE");
  if (!home) home = std::getenv("HOME");
  if (!home) return {};
  std::vector<fs::path> out;
  for (const char* sub : {".ollama/models", ".lmstudio/models"}) {
    const fs::path dir = fs::path(home) / sub;
    std::error_code ec;
    if (fs::is_directory(dir, ec)) out.push_back(dir);
  }
  return out;
}

// The tests on text come first, so a path outside the root is refused before the disk is read. On
// success the answer is the canonical path, which may be spelled unlike the argument when a parent
// of the root is a link.
Result<fs::path> check_store_path(const fs::path& root, const fs::path& path) {
  const auto rest = path_rest(root.native(), path.native());
  if (!rest) return fail(std::string(kOutsideStore));
  if (rest->empty()) return fail(std::string(kInvalidStorePath));
  for (const auto& name : *rest)
    if (name == ".." || name.find('\0') != std::string::npos) return fail(std::string(kInvalidStorePath));
  const fs::path plain_root = lexical_root(root);
  struct stat st {};
  // lstat looks at the root itself: a root that is a link is refused, while links among its
  // parents are allowed and resolved on the next line.
  if (::lstat(plain_root.c_str(), &st) != 0 || is_link(st)) return fail(std::string(kRootUnusable));
  const fs::path canonical_root = TRY(canonical_or_error(plain_root));
  // Links are noted during the walk and judged after it, so a missing component is reported with
  // its system error even when a link comes before it.
  std::vector<bool> links;
  fs::path walk = plain_root;
  for (const auto& name : *rest) {
    walk /= name;
    if (::lstat(walk.c_str(), &st) != 0) return fail(system_text(errno));
    links.push_back(is_link(st));
  }
  for (bool link : links)
    if (link) return fail(std::string(kLinkRefused));
  const fs::path checked = TRY(canonical_or_error(path));
  // Compares the two resolved forms, so the file must still lie below the root after every link is
  // followed, not just by its spelling.
  const auto inside = path_rest(canonical_root.native(), checked.native());
  if (!inside || inside->empty() || ::stat(checked.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(std::string(kNotStoreFile));
  return checked;
}

std::optional<fs::path> check_store_path_in_roots(const std::vector<fs::path>& roots, const fs::path& path) {
  for (const auto& root : roots)
    if (auto checked = check_store_path(root, path)) return std::move(checked).value();
  return std::nullopt;
}

platform::FileHandle open_store_root(const fs::path& root) {
  return platform::FileHandle(::open(lexical_root(root).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<StoreFile> open_store_file(const fs::path& root, const fs::path& path) {
  fs::path checked = TRY(check_store_path(root, path));
  // Runs between the check by name and the walk by descriptor, the point where a change of the
  // tree matters.
  if (const auto& seam = store_file_seams().after_check) seam();
  const auto rest = path_rest(root.native(), path.native());
  if (!rest || rest->empty()) return fail(std::string(kOutsideStore));
  platform::FileHandle root_fd = open_store_root(root);
  // Opening a link with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR as well as ELOOP, so both
  // mean an unusable root.
  if (!root_fd.valid())
    return fail(errno == ELOOP || errno == ENOTDIR ? std::string(kRootUnusable) : system_text(errno));
  // All names but the last: for b/m.gguf the folder list is b, and m.gguf is looked up in the
  // opened folder.
  const std::vector<std::string> folder_names(rest->begin(), rest->end() - 1);
  platform::FileHandle folder = platform::open_folder_beneath(root_fd.get(), folder_names);
  if (!folder.valid()) {
    // Saved at once, because building the message could change errno.
    const int err = errno;
    if (err == ELOOP || err == EXDEV || err == ENOTDIR) return fail(std::string(kLinkRefused));
    return fail(system_text(err));
  }
  struct stat st {};
  // Looks at the entry itself within the held folder, so a link that appeared after the first
  // check is seen as a link.
  if (::fstatat(folder.get(), rest->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(system_text(errno));
  if (is_link(st)) return fail(std::string(kLinkRefused));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotStoreFile));
  // The result owns the folder descriptor, and its name has a meaning only relative to that
  // descriptor; use the two together in openat or unlinkat.
  return StoreFile{std::move(folder), rest->back(), std::move(checked)};
}

// Bytes that are not UTF-8 are replaced, so the text suits messages and the index but may no
// longer open the file.
std::string plain_path_text(const fs::path& path) { return platform::decode_utf8_lossy(path.native()); }

// Byte equality, stricter than same_path: "/a//b" and "/a/b" differ here.
bool same_path_text(std::string_view a, std::string_view b) { return a == b; }

void collect_gguf_strings(const json::Value& value, std::vector<std::string>& out) {
  switch (value.kind()) {
    case json::Kind::String:
      keep_gguf_string(value.as_string(), out);
      break;
    case json::Kind::Array:
      for (const auto& v : value.as_array()) collect_gguf_strings(v, out);
      break;
    case json::Kind::Object:
      for (const auto& m : value.as_object()) collect_gguf_strings(m.value, out);
      break;
    default:
      break;
  }
}

// Strings are taken wherever they stand in a document, unresolved and with repeats; a document
// that is absent or does not read adds none.
std::vector<std::string> referenced_model_files() {
  std::vector<std::optional<fs::path>> documents{override_path(env::runtime_selection_file),
                                                 override_path(env::model_calibration),
                                                 override_path(env::model_capability_cache)};
  if (app_data_dir()) {
    documents.push_back(app_data_path("model-benchmark.json"));
    documents.push_back(app_data_path("model-placement.json"));
    // The storage move rewrites these two as well: a relocation, which
    // rewrites nothing, must leave their files alone.
    documents.push_back(app_data_path("agent-presets.json"));
  }
  documents.push_back(model_companions_file_path());
  std::vector<std::string> out;
  for (const auto& doc : documents) {
    if (!doc) continue;
    auto read = platform::read_regular_file(*doc);
    if (!read) continue;
    // One valid document first, so that a broken one adds nothing.
    if (!json::parse(read->bytes)) continue;
    json::TextReader reader(read->bytes);
    // Collected apart from out, so a walk that stops halfway leaves nothing behind.
    std::vector<std::string> found;
    if (walk_in_reading_order(reader, found)) out.insert(out.end(), found.begin(), found.end());
  }
  return out;
}

void set_store_file_seams(StoreFileSeams seams) {
  std::lock_guard lock(seams_lock());
  seams_slot() = std::move(seams);
}

const StoreFileSeams& store_file_seams() { return seams_slot(); }

int store_unlink_at(int folder, const char* name, int flags) {
  const auto& seams = store_file_seams();
  // Runs ahead of a replacement unlink as well as of the real one.
  if (seams.before_remove) seams.before_remove();
  if (seams.unlink_at) return seams.unlink_at(folder, name, flags);
  return ::unlinkat(folder, name, flags);
}

void install_store_neighbours(StoreNeighbours neighbours) {
  std::lock_guard lock(neighbours_lock());
  neighbours_slot() = std::move(neighbours);
}

// The callback is copied under the lock and called after its release, so it may itself use these
// functions without blocking on a mutex that is not recursive. The four lookups below work the
// same way. With nothing installed, downloads count as idle.
bool store_download_idle() {
  std::function<bool()> idle;
  {
    std::lock_guard lock(neighbours_lock());
    idle = neighbours_slot().download_idle;
  }
  return idle ? idle() : true;
}

bool store_instance_holds(std::string_view model_file) {
  std::function<bool(std::string_view)> holds;
  {
    std::lock_guard lock(neighbours_lock());
    holds = neighbours_slot().instance_holds_model_file;
  }
  // Without a callback, no instance is taken to hold the file.
  return holds ? holds(model_file) : false;
}

std::vector<std::string> store_running_instance_models() {
  std::function<std::vector<std::string>()> lookup;
  {
    std::lock_guard lock(neighbours_lock());
    lookup = neighbours_slot().running_instance_models;
  }
  return lookup ? lookup() : std::vector<std::string>{};
}

std::vector<fs::path> store_managed_runtime_dirs() {
  std::function<std::vector<fs::path>()> lookup;
  {
    std::lock_guard lock(neighbours_lock());
    lookup = neighbours_slot().managed_runtime_search_dirs;
  }
  return lookup ? lookup() : std::vector<fs::path>{};
}

Result<std::shared_ptr<void>> store_hold_config_writes() {
  std::function<Result<std::shared_ptr<void>>()> hold;
  {
    std::lock_guard lock(neighbours_lock());
    hold = neighbours_slot().hold_config_writes;
  }
  // Without a callback the answer is a success around a null pointer, so callers must test the
  // Result, not the pointer.
  return hold ? hold() : Result<std::shared_ptr<void>>(std::shared_ptr<void>());
}

}  // namespace mvd::models
