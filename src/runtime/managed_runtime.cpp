/*
 * Decides whether a folder holds a usable local runtime and finds the executable for a backend in
 * it. A folder's manifest is parsed, its entries are checked against the files on disk and their
 * digests, and the verdict is cached with a stamp of each file looked at. Later look-ups compare
 * stamps and hash again when one differs. The backend queries go through validate(), then pick a
 * digested path from the manifest and resolve it on disk once more. The cache is shared by the
 * whole process under one mutex.
 */
#include "runtime/managed_runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/data_dir.hpp"
#include "app/message_catalog.hpp"
#include "models/storage/storage_config.hpp"
#include "platform/ascii_text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "records/sha256.hpp"
#include "records/unicode_space.hpp"

namespace fs = std::filesystem;

namespace mvd::managed_runtime {
namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// `inner` lies inside `outer` when outer's components are a prefix of its
// own (both canonical).
bool lies_inside(const fs::path& inner, const fs::path& outer) {
  // Compared by component and not by text: "/opt/rt2/x" starts with the text "/opt/rt" but does
  // not lie inside it. A path counts as inside itself.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing "" of a path ending in "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Resolves symbolic links and ".." and needs the path to exist; a failure gives no value.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

}  // namespace

std::optional<RuntimeManifest> parse_runtime_manifest(std::string_view bytes) {
  if (!platform::is_valid_utf8(bytes)) return std::nullopt;
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // One JSON object: the record reader would also take the array form.
  const auto first = bytes.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos || bytes[first] != '{') return std::nullopt;
  auto read = codec::from_text<RuntimeManifest>(bytes);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

// An unreadable file and one that does not parse give the same empty result.
std::optional<RuntimeManifest> read_runtime_manifest(const fs::path& folder) {
  auto file = platform::read_regular_file(folder / kManifestName);
  if (!file) return std::nullopt;
  return parse_runtime_manifest(file->bytes);
}

// Length 1 to 32, a lower-case letter first: "cpu" and "cuda-12" pass, "CPU" and "12gb" do not.
bool valid_runtime_key(std::string_view key) {
  if (key.empty() || key.size() > 32) return false;
  if (key[0] < 'a' || key[0] > 'z') return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// Works on the text alone and returns it with single forward slashes: "bin\sub//./server" becomes
// "bin/sub/server". "../server", "/server" and "./server" are refused. Links on disk are not seen
// here; resolve_runtime_file deals with those.
std::optional<std::string> safe_relative_path(std::string_view text) {
  const std::string_view t = trim_unicode_space(text);
  if (t.empty()) return std::nullopt;
  // The length is given because the literal begins with a NUL, at which a plain conversion would
  // stop. The colon in the set also refuses drive prefixes such as "C:".
  static constexpr std::string_view kRefused{"\0\n\r \"*:<>?|", 11};
  if (t.find_first_of(kRefused) != std::string_view::npos) return std::nullopt;
  if (t.front() == '\\' || t.front() == '/' || t.front() == '-') return std::nullopt;
  std::string joined;
  bool first = true;
  std::size_t at = 0;
  // The bound is inclusive for a text that ends in a separator: `at` then equals the size, and one
  // last empty part is read and skipped.
  while (at <= t.size()) {
    std::size_t end = t.find_first_of("\\/", at);
    if (end == std::string_view::npos) end = t.size();
    const std::string_view part = t.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    if (part == ".") {
      // Refused before the first real part and dropped after it, so "a/./b" becomes "a/b".
      if (first) return std::nullopt;
      continue;
    }
    first = false;
    if (part == ".." || part.front() == '-') return std::nullopt;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return std::nullopt;
  return joined;
}

// Compares the texts as written: "bin/x" does not match "bin\x", although both clean up to the
// same path.
bool files_contain_path(const std::vector<RuntimeFileEntry>& files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return true;
  return false;
}

// A blank digest counts as none.
bool files_digest_path(const std::vector<RuntimeFileEntry>& files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path && f.sha256 && !is_blank(*f.sha256)) return true;
  return false;
}

// Returns the canonical path. A link in the folder that points outside it passes the text check
// but fails lies_inside, because both sides are resolved first.
std::optional<fs::path> resolve_runtime_file(const fs::path& folder, std::string_view relative) {
  const auto safe = safe_relative_path(relative);
  if (!safe) return std::nullopt;
  const fs::path joined = folder / *safe;
  if (!regular_file(joined)) return std::nullopt;
  const auto root = canonical_of(folder);
  const auto file = canonical_of(joined);
  if (!root || !file || !lies_inside(*file, *root)) return std::nullopt;
  return file;
}

ManagedRuntimeVerdict check_runtime_folder(const fs::path& folder) {
  const auto m = read_runtime_manifest(folder);
  if (!m) return ManagedRuntimeVerdict::invalid();
  return check_runtime_manifest(folder, *m);
}

// Runs from cheap to costly: the manifest's own fields, then the agreement of its lists, then the
// files on disk with their digests. The first failure makes the whole folder invalid. On success
// the verdict carries the canonical path of the main executable.
ManagedRuntimeVerdict check_runtime_manifest(const fs::path& folder, const RuntimeManifest& manifest) {
  const auto invalid = ManagedRuntimeVerdict::invalid();
  const auto* m = &manifest;
  if (m->runtime_id != kRuntimeId) return invalid;
  if (is_blank(m->version) || is_blank(m->platform) || is_blank(m->architecture)) return invalid;
  if (!valid_runtime_key(m->backend)) return invalid;
  if (m->variants.empty()) return invalid;
  bool backend_listed = false;
  for (const auto& v : m->variants) {
    if (!valid_runtime_key(v)) return invalid;
    // The default backend must be among the variants; the loop still runs to the end so that each
    // variant key is checked.
    backend_listed = backend_listed || v == m->backend;
  }
  if (!backend_listed) return invalid;
  const auto exe = safe_relative_path(m->executable);
  if (!exe) return invalid;

  // Views into the manifest's own strings, valid while the caller's manifest lives. `files` may
  // list the main executable, the variant executables and the companions, and nothing else.
  std::vector<std::string_view> permitted{m->executable};
  for (const auto& [key, path] : m->variant_executables) {
    if (!safe_relative_path(path)) return invalid;
    permitted.push_back(path);
  }
  for (const auto& c : m->companions) {
    if (!safe_relative_path(c)) return invalid;
    permitted.push_back(c);
  }

  if (m->files.empty()) return invalid;
  // The main executable is what a launch runs: it must carry a digest.
  if (!files_digest_path(m->files, m->executable)) return invalid;
  // A companion must be listed in `files`. A variant executable need not be: an unlisted one
  // leaves the folder valid, and digested_executable later withholds that backend.
  for (const auto& c : m->companions)
    if (!files_contain_path(m->files, c)) return invalid;

  const auto root = canonical_of(folder);
  if (!root) return invalid;
  for (const auto& entry : m->files) {
    bool allowed = false;
    for (auto p : permitted) allowed = allowed || p == entry.path;
    if (!allowed) return invalid;
    const auto safe = safe_relative_path(entry.path);
    if (!safe) return invalid;
    const fs::path joined = folder / *safe;
    if (!regular_file(joined)) return invalid;
    const auto file = canonical_of(joined);
    if (!file || !lies_inside(*file, *root)) return invalid;
    // An entry without a digest has passed once it is a regular file inside the folder.
    if (entry.sha256 && !is_blank(*entry.sha256)) {
      const std::string_view expected = trim_unicode_space(*entry.sha256);
      const auto actual = file_sha256_hex(*file);
      // Letter case is ignored, so a digest written in upper-case hex matches.
      if (!actual || actual->size() != expected.size() || !platform::ascii_iequal(*actual, expected)) return invalid;
    }
  }

  // The digest check above covered this file, since the manifest must list it with one; here its
  // path is resolved for the verdict.
  const auto main = canonical_of(folder / *exe);
  if (!main || !lies_inside(*main, *root) || !regular_file(*main)) return invalid;
  return ManagedRuntimeVerdict::available(*main);
}

}  // namespace mvd::managed_runtime

namespace mvd {
namespace {

using managed_runtime::ManagedRuntimeVerdict;
using managed_runtime::RuntimeManifest;

// What a file looked like when a verdict was reached. A file that is absent
// (or cannot be looked at) has a stamp too, so its arrival is a change.
struct FileStamp {
  // False for an absent file, with the other fields at zero, so two looks at a missing file
  // compare equal.
  bool present = false;
  std::uint64_t device = 0, inode = 0, size = 0;
  // The change time moves even when a rewrite keeps the size and puts the modification time back.
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const struct ::stat& st) {
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size),
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

// stat follows links, so the stamp describes the target and a change there shows.
FileStamp stamp_of(const fs::path& p) {
  struct ::stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return stamp_of(st);
}


struct CachedVerdict {
  FileStamp manifest;
  // The listed files with an acceptable relative path, absent ones included.
  std::vector<std::pair<fs::path, FileStamp>> files;
  ManagedRuntimeVerdict verdict;
  std::optional<RuntimeManifest> content;  // the manifest the verdict is about
};

// Keyed on the folder as named: the stamps carry device and inode, so a
// folder swapped under the same name shows as changed files.
// Entries are shared and never changed once stored, so a look-up copies a
// pointer and the lock is never held across file access.
std::mutex cache_mutex;
std::unordered_map<std::string, std::shared_ptr<const CachedVerdict>>& cache() {
  static std::unordered_map<std::string, std::shared_ptr<const CachedVerdict>> entries;
  return entries;
}

// Returns whatever is stored, stale or not; callers must ask still_fresh before they use the
// verdict.
std::shared_ptr<const CachedVerdict> cached(const fs::path& dir) {
  std::lock_guard lock(cache_mutex);
  auto it = cache().find(dir.native());
  return it == cache().end() ? nullptr : it->second;
}

// Costs one stat per listed file and no hashing. The caller passes a fresh stamp of the manifest,
// which is compared first.
bool still_fresh(const CachedVerdict& c, const FileStamp& manifest) {
  if (!(c.manifest == manifest)) return false;
  for (const auto& [path, stamp] : c.files)
    if (!(stamp_of(path) == stamp)) return false;
  return true;
}

struct Picked {
  fs::path dir;
  FileStamp manifest;
};

// One stat call gives both the file type and the stamp, so the two describe the same moment.
bool holds_manifest(const fs::path& dir, FileStamp* stamp = nullptr) {
  const fs::path m = dir / managed_runtime::kManifestName;
  struct ::stat st {};
  if (::stat(m.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (stamp) *stamp = stamp_of(st);
  return true;
}

// The first candidate holding a regular manifest file.
std::optional<Picked> pick(const std::vector<fs::path>& dirs) {
  // Presence decides here, not validity: a folder with a broken manifest is still picked, and the
  // ones after it are not tried.
  for (const auto& d : dirs)
    if (FileStamp s; holds_manifest(d, &s)) return Picked{d, s};
  return std::nullopt;
}

struct Validated {
  ManagedRuntimeVerdict verdict;
  fs::path dir;                               // the picked folder, when one holds a manifest
  std::shared_ptr<const CachedVerdict> entry;  // with the manifest checked, when readable

  // Points into the shared entry, so it stays valid while this Validated lives, even if another
  // thread replaces the cached one. Null when no folder was picked or its manifest could not be
  // read.
  const RuntimeManifest* manifest() const { return entry && entry->content ? &*entry->content : nullptr; }
};

// Picks a folder, reuses its cached verdict while the stamps agree, and otherwise checks it in
// full and stores the result. Two threads that miss at the same time both do the check, and the
// later store replaces the earlier.
Validated validate(const std::vector<fs::path>& dirs) {
  const auto picked = pick(dirs);
  if (!picked) return {ManagedRuntimeVerdict::missing(), {}, nullptr};
  if (auto c = cached(picked->dir); c && still_fresh(*c, picked->manifest)) return {c->verdict, picked->dir, c};

  // The manifest's stamp was taken before it is read, and the files' before
  // they are checked, so a change made meanwhile shows at the next look.
  CachedVerdict entry;
  entry.manifest = picked->manifest;
  entry.content = managed_runtime::read_runtime_manifest(picked->dir);
  if (entry.content) {
    for (const auto& f : entry.content->files)
      if (auto safe = managed_runtime::safe_relative_path(f.path)) {
        fs::path p = picked->dir / *safe;
        auto s = stamp_of(p);
        entry.files.emplace_back(std::move(p), s);
      }
    entry.verdict = managed_runtime::check_runtime_manifest(picked->dir, *entry.content);
  } else {
    // An unreadable manifest is cached as well, and is not read again until its stamp changes.
    entry.verdict = ManagedRuntimeVerdict::invalid();
  }
  auto stored = std::make_shared<const CachedVerdict>(std::move(entry));
  {
    std::lock_guard lock(cache_mutex);
    cache()[picked->dir.native()] = stored;
  }
  return {stored->verdict, picked->dir, stored};
}

// The relative path of `backend`'s executable in `m`, when the manifest
// offers one with a digest.
std::optional<std::string> digested_executable(const RuntimeManifest& m, std::string_view backend) {
  // A backend's own entry goes before the main executable, even for the manifest's default
  // backend. The path is returned as written, because files_digest_path compares it that way;
  // resolve_runtime_file cleans it afterwards.
  std::string rel;
  if (auto it = m.variant_executables.find(std::string(backend)); it != m.variant_executables.end())
    rel = it->second;
  else if (backend == m.backend)
    rel = m.executable;
  else
    return std::nullopt;
  if (!managed_runtime::files_digest_path(m.files, rel)) return std::nullopt;
  return rel;
}

}  // namespace

std::vector<fs::path> managed_runtime_search_dirs() {
  // The override stands alone: the storage settings are not even read.
  if (auto dir = env_override_value(env::managed_runtime_dir.variable, EnvForm::Trimmed)) return {fs::path(*dir)};
  // The order is the order of preference, since pick() takes the first folder with a manifest: the
  // configured root, then the folders beside the program.
  std::vector<fs::path> dirs;
  if (auto root = models::configured_runtime_root()) dirs.push_back(*root);
  if (auto exe = platform::executable_dir()) {
    dirs.push_back(*exe / "Runtime Local MVD");
    dirs.push_back(*exe / "resources" / "mvd-local-gguf");
    dirs.push_back(*exe / "mvd-local-gguf");
  }
  return dirs;
}

ManagedRuntimeVerdict validate_managed_runtime(const std::vector<fs::path>& dirs) { return validate(dirs).verdict; }

std::string managed_runtime_status(const std::vector<fs::path>& dirs) {
  const auto word = [](const ManagedRuntimeVerdict& v) -> std::string {
    switch (v.kind) {
      case ManagedRuntimeVerdict::Kind::Available: return "available";
      case ManagedRuntimeVerdict::Kind::Invalid: return "invalid";
      case ManagedRuntimeVerdict::Kind::Missing: break;
    }
    return "missing";
  };
  // The first folder with a cached verdict decides. If that verdict is stale, the whole list is
  // validated, which may settle on another folder.
  for (const auto& d : dirs) {
    const auto c = cached(d);
    if (!c) continue;
    // A verdict whose files changed no longer holds: the folder is checked
    // again, exactly as the next validation would.
    if (still_fresh(*c, stamp_of(d / managed_runtime::kManifestName))) return word(c->verdict);
    return word(validate_managed_runtime(dirs));
  }
  // Without a cached verdict, the presence of a manifest file gives the answer; nothing is parsed
  // or hashed.
  return pick(dirs) ? "available" : "missing";
}

std::vector<std::string> managed_runtime_available_backends(const std::vector<fs::path>& dirs) {
  const auto v = validate(dirs);
  if (!v.verdict.is_available() || !v.manifest()) return {};
  std::vector<std::string> out;
  // The result keeps this order. A backend is left out when it has no digested executable or its
  // file no longer resolves inside the folder.
  for (std::string_view name : {"cpu", "nvidia", "amd"})
    if (auto rel = digested_executable(*v.manifest(), name); rel && managed_runtime::resolve_runtime_file(v.dir, *rel))
      out.emplace_back(name);
  return out;
}

// The failures share one message, so the caller cannot tell a bad key from an invalid folder or an
// absent file. The key is checked before the disk is touched.
Result<fs::path> managed_runtime_executable_for_backend(const std::vector<fs::path>& dirs, std::string_view backend) {
  const auto missing = [] { return fail(i18n_translate("fit.backend_missing")); };
  if (!managed_runtime::valid_runtime_key(backend)) return missing();
  const auto v = validate(dirs);
  if (!v.verdict.is_available() || !v.manifest()) return missing();
  const auto rel = digested_executable(*v.manifest(), backend);
  if (!rel) return missing();
  auto exe = managed_runtime::resolve_runtime_file(v.dir, *rel);
  if (!exe) return missing();
  return *exe;
}

// Validates once for the whole list, so the answers come from one manifest. Backends that cannot
// be served are left out without an error, and a repeated name keeps its first entry.
std::map<std::string, fs::path> managed_runtime_executables(const std::vector<fs::path>& dirs,
                                                            const std::vector<std::string>& backends) {
  std::map<std::string, fs::path> out;
  const auto v = validate(dirs);
  if (!v.verdict.is_available() || !v.manifest()) return out;
  for (const auto& backend : backends) {
    if (!managed_runtime::valid_runtime_key(backend)) continue;
    const auto rel = digested_executable(*v.manifest(), backend);
    if (!rel) continue;
    if (auto exe = managed_runtime::resolve_runtime_file(v.dir, *rel)) out.emplace(backend, std::move(*exe));
  }
  return out;
}

// Reads the manifests directly, with no verdict or cache. The search goes on past a folder whose
// manifest is unreadable or lacks the backend, so the answer may come from a later folder than the
// one pick() takes. Empty when none names it.
std::string managed_runtime_variant_for_backend(const std::vector<fs::path>& dirs, std::string_view backend) {
  for (const auto& d : dirs) {
    const auto m = managed_runtime::read_runtime_manifest(d);
    if (!m) continue;
    if (auto it = m->variant_kinds.find(std::string(backend)); it != m->variant_kinds.end()) return it->second;
  }
  return {};
}

}  // namespace mvd
