/*
 * Carries out two storage commands: renaming a loose model file into the model store root, and
 * handing a known storage folder to xdg-open. Both check the requested path against the configured
 * locations before anything is changed. The move runs its refusals first, then opens both folders
 * and renames through those descriptors, so a path name swapped meanwhile does not redirect it;
 * the index is told last. Opening asks the known locations one by one and keeps the canonical path
 * from the first that accepts. The only state shared between calls is the pair of test seams, kept
 * behind one mutex and copied out before use.
 */
#include "models/storage/storage_relocation.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include "models/storage/migration_state.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/storage_status.hpp"
#include "models/storage/store_listing.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/atomic_file.hpp"
#include "platform/disk_space.hpp"
#include "platform/private_files.hpp"
#include "platform/shell_open.hpp"
#include "platform/utf8.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReferenced =
    "Ce fichier est référencé. Utilisez le déplacement complet dans les paramètres de stockage.";
constexpr std::string_view kCreateOutside = "Création autorisée seulement dans un emplacement configuré d’MVD.";
constexpr std::string_view kCreateThroughLink = "Création refusée à travers un lien ou une jonction.";
constexpr std::string_view kCreateFailed = "Impossible de créer ce dossier. Vérifiez les droits d’accès.";
constexpr std::string_view kInvalidLocation = "Emplacement invalide.";
constexpr std::string_view kMissingTarget =
    "Ce dossier ou fichier n’existe pas encore. Relancez l’analyse s’il a été déplacé.";
constexpr std::string_view kInaccessible = "Emplacement inaccessible.";
constexpr std::string_view kUnknownLocation =
    "Cet emplacement n’appartient pas aux dossiers connus d’MVD, ou passe par un lien.";
constexpr std::string_view kNoFileManager = "Explorateur de fichiers du système indisponible.";
constexpr std::string_view kFileManagerFailed = "Impossible d’ouvrir l’explorateur de fichiers du système.";

// Allocated once and never freed, like the slot below, so a thread still running while the process
// exits does not meet a destroyed mutex.
std::mutex& seams_lock() {
  static auto* m = new std::mutex();
  return *m;
}
RelocationSeams& seams_slot() {
  static auto* s = new RelocationSeams();
  return *s;
}
// Returns a copy, so a seam runs with the lock released and may itself call set_relocation_seams
// without deadlock.
RelocationSeams current_seams() {
  std::lock_guard lock(seams_lock());
  return seams_slot();
}

// Resolves links, "." and "..". Each component has to exist, so a missing file gives nothing, not
// a guess. The buffer comes from realpath's own malloc, hence the free once the path has copied
// it.
std::optional<fs::path> real_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// `checked` must already be canonical; only `text` is resolved here. A recorded path that no
// longer resolves matches nothing, so a stale record does not block a move.
bool canonicalizes_to(const std::string& text, const fs::path& checked) {
  const auto c = real_path(fs::path(text));
  return c && same_path(c->native(), checked.native());
}

// A folder opened through no link at all (a canonical path has none; one
// swapped in since is refused rather than followed), walked one name at a
// time from "/" so that a filter refusing openat2 stops no move.
platform::FileHandle open_folder_no_links(const fs::path& folder) {
  // The walk starts at "/", so a relative path has no meaning here; errno is set by hand because
  // no system call has failed.
  if (!folder.is_absolute()) {
    errno = EXDEV;
    return platform::FileHandle(-1);
  }
  const platform::FileHandle top(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.valid()) return platform::FileHandle(-1);
  std::vector<std::string> names;
  for (const auto& part : folder.relative_path())
    if (!part.empty()) names.push_back(part.string());
  return platform::open_folder_beneath(top.get(), names);
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (auto seam = current_seams().rename_at) return seam(from_dir, from, to_dir, to);
  return ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
}

// Moves `name` from one folder to the other without ever replacing a file
// at the destination; false leaves the source where it was.
bool move_without_replacing(int from_dir, int to_dir, const std::string& name) {
  // One name serves both sides: the file changes folder but is never renamed. Across two file
  // systems the call fails with EXDEV, which is not in the list below, so the move is refused and
  // no copy is tried.
  if (rename_no_replace(from_dir, name.c_str(), to_dir, name.c_str()) == 0) return true;
  // Saved at once, before another call can change errno. Only the codes that mean "flag or call
  // not supported" lead to the fallback; EEXIST, EACCES and the rest are final.
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) return false;
  // A file system without RENAME_NOREPLACE: a hard link fails on an
  // existing name as well.
  if (::linkat(from_dir, name.c_str(), to_dir, name.c_str(), 0) != 0) return false;
  // Between the link and this unlink the file has both names. When the old name cannot be removed,
  // the new one is taken away again, so that a failed move leaves one name, the old one.
  if (::unlinkat(from_dir, name.c_str(), 0) == 0) return true;
  (void)::unlinkat(to_dir, name.c_str(), 0);
  return false;
}

// lstat looks at the name itself, so a link to nowhere counts as a link; a missing name is simply
// not a link.
bool is_link_at(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Follows links, so a link to nowhere counts as absent.
bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void add_text(std::vector<fs::path>& out, const std::string& text) {
  if (!text.empty()) out.emplace_back(text);
}

// The places that may be shown. This list is wider than creatable_locations: the external model
// folders, for instance, are added here and not there.
std::vector<fs::path> known_locations(const StorageConfig& config) {
  std::vector<fs::path> out = model_store_roots();
  out.push_back(vision_store_root());
  out.push_back(storage_cache_root());
  if (auto runtime = configured_runtime_root()) add_text(out, *runtime);
  for (auto& d : store_managed_runtime_dirs()) out.push_back(std::move(d));
  for (auto& d : external_model_dirs()) out.push_back(std::move(d));
  out.push_back(storage_data_dir());
  add_text(out, config.log_root);
  add_text(out, data_folder_text("runtime"));
  std::erase_if(out, [](const fs::path& p) { return p.empty(); });
  return out;
}

// The places that may be made on request, taken from the configuration and the data folder. Empty
// texts are left out by add_text.
std::vector<fs::path> creatable_locations(const StorageConfig& config) {
  std::vector<fs::path> out;
  for (const std::string* text : {&config.model_preferred, &config.vision_root, &config.cache_root, &config.log_root})
    add_text(out, *text);
  add_text(out, data_folder_text("runtime"));
  out.push_back(storage_data_dir());
  if (auto runtime = configured_runtime_root()) add_text(out, *runtime);
  return out;
}

// A ".." component, or a NUL that the system would cut the path at.
bool has_dot_dot_or_nul(const PathParts& parts) {
  for (const auto& n : parts.names)
    if (n == ".." || n.find('\0') != std::string::npos) return true;
  return false;
}

// Makes a missing folder only when it is itself one of the creatable locations; a folder below one
// is refused. With the cache root at /srv/mvd/cache, that path is accepted and /srv/mvd/cache/new
// is not.
Result<void> create_configured_folder(const fs::path& target, const StorageConfig& config) {
  const PathParts parts = path_parts(target.native());
  if (!parts.absolute || has_dot_dot_or_nul(parts) || is_forbidden_storage_path(target))
    return fail(std::string(kCreateOutside));
  bool configured = false;
  // same_path compares texts, so both sides first go through plain_path_text; the caller has
  // already done so for the target.
  for (const auto& c : creatable_locations(config))
    configured = configured || same_path(plain_path_text(c), target.native());
  if (!configured) return fail(std::string(kCreateOutside));
  std::string walk;
  // For /srv/mvd/cache the list becomes "/", "/srv", "/srv/mvd" and "/srv/mvd/cache". Each is
  // tested because create_directories would follow a link in any of them; those that do not exist
  // yet pass.
  std::vector<fs::path> ancestors{fs::path("/")};
  for (const auto& name : parts.names) {
    walk += "/" + name;
    ancestors.emplace_back(walk);
  }
  for (const auto& a : ancestors)
    if (is_link_at(a)) return fail(std::string(kCreateThroughLink));
  std::error_code ec;
  fs::create_directories(target, ec);
  // The result is looked at again, since the absence of an error alone does not show that a folder
  // stands there.
  if (ec || !fs::is_directory(target, ec)) return fail(std::string(kCreateFailed));
  return {};
}

// The canonical target when `location` accepts it; nothing to try the next
// one; an error ends the command.
Result<std::optional<fs::path>> accepted_by(const fs::path& location, const fs::path& target) {
  const std::string text = plain_path_text(location);
  // The names left of the target below this location: for /data/models and /data/models/a/b they
  // are "a" and "b". No value means the target lies elsewhere, and the next location gets its
  // turn.
  const auto rest = path_rest(text, target.native());
  if (!rest) return std::optional<fs::path>();
  struct stat st {};
  fs::path walk(text);
  // The location itself must be a real folder. One that is configured as a link accepts nothing,
  // even when the target exists behind it.
  if (::lstat(walk.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return std::optional<fs::path>();
  for (const auto& name : *rest) {
    if (name == "..") return std::optional<fs::path>();
    walk /= name;
    // Each step down is tested with lstat, so a link anywhere between the location and the target,
    // the target included, makes this location decline.
    if (::lstat(walk.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::optional<fs::path>();
  }
  const auto canonical_target = real_path(target);
  if (!canonical_target) return fail(std::string(kInaccessible));
  const auto canonical_location = real_path(fs::path(text));
  // The names were compared as text above; here the resolved paths are compared, because a link
  // above the location is not seen by the walk. The canonical path is what the caller goes on to
  // use.
  if (!canonical_location || !path_rest(canonical_location->native(), canonical_target->native()))
    return std::optional<fs::path>();
  return std::optional<fs::path>(*canonical_target);
}

// xdg-open as the first executable file of that name on PATH (empty
// entries, which would mean the working folder, are not searched).
std::optional<fs::path> find_xdg_open() {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  const std::string_view list(path);
  std::size_t start = 0;
  // The test is <= so that an empty last entry still ends the loop normally. For "/a:/b" the
  // entries start at 0 and 3, then start becomes 6, past the size of 5.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view dir = list.substr(start, end - start);
    // Relative entries are passed over as well as empty ones, so the program found does not depend
    // on the working folder.
    if (!dir.empty() && dir.front() == '/') {
      const fs::path candidate = fs::path(std::string(dir)) / "xdg-open";
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

// Replaces both seams together; a default-constructed value brings back the system's behaviour.
void set_relocation_seams(RelocationSeams seams) {
  std::lock_guard lock(seams_lock());
  seams_slot() = std::move(seams);
}

// Refusals come in a fixed order, from the cheap checks to those that read the disk, and nothing
// has changed on disk until the rename succeeds. Each failure before that leaves the file in
// place.
Result<std::string> storage_relocate_model(std::string_view source_text, bool confirm) {
  if (!confirm) return fail("confirmation");
  if (!store_download_idle()) return fail("téléchargement ou déplacement en cours");
  if (storage_migration_busy()) return fail("téléchargement ou déplacement en cours");
  const fs::path source{std::string(source_text)};
  auto candidate_roots = model_store_roots();
  candidate_roots.push_back(vision_store_root());
  const auto checked_found = check_store_path_in_roots(candidate_roots, source);
  if (!checked_found) return fail("hors emplacement MVD ou lien");
  const fs::path checked = *checked_found;
  if (store_instance_holds(checked.native())) return fail("Arrêtez d’abord le modèle.");
  // A file that the index or another record refers to is refused, as a plain rename would leave
  // that reference pointing at the old path. Both sides are compared in canonical form, so a
  // reference written through a link is still recognised.
  for (const auto& stored : list_stored_models())
    if (canonicalizes_to(stored.path, checked)) return fail(std::string(kReferenced));
  for (const auto& text : referenced_model_files())
    if (canonicalizes_to(text, checked)) return fail(std::string(kReferenced));

  const std::string name = checked.filename().native();
  // Kept for later: the device and inode numbers seen here are compared again once the folder is
  // open, and the size feeds the space check.
  struct stat source_stat {};
  if (name.empty() || !platform::is_valid_utf8(name) || ::lstat(checked.c_str(), &source_stat) != 0 ||
      !S_ISREG(source_stat.st_mode))
    return fail("introuvable");
  const fs::path store_root = model_store_root();
  const fs::path destination = store_root / name;
  // The file is already where it should go. This counts as success, without rename or reindexing,
  // and must come before the occupied test, which would otherwise refuse the file because of
  // itself.
  if (const auto at = real_path(destination); at && same_path(at->native(), checked.native()))
    return plain_path_text(destination);
  // Gives the common case its own message. It is not what protects an existing file: a name that
  // appears later, or a link to nowhere, is stopped by the rename.
  if (exists_followed(destination)) return fail("destination occupée");
  const auto free = platform::disk_free_bytes(store_root);
  // Unknown free space counts as zero, so a file with any content is then refused.
  const std::uint64_t available = free.known ? free.bytes : 0;
  if (available < static_cast<std::uint64_t>(source_stat.st_size)) return fail("espace insuffisant");

  // The rename goes through the folders as checked: the source's folder and
  // the store root, each opened through no link, and the source confirmed
  // the very file that was checked.
  const platform::FileHandle from_dir = open_folder_no_links(checked.parent_path());
  // The store root may be reached through a link, which open_folder_no_links would refuse, so it
  // is resolved first and the canonical path is opened.
  const auto canonical_root = real_path(store_root);
  if (!from_dir.valid() || !canonical_root) return fail(std::string(kRelocationRefused));
  const platform::FileHandle to_dir = open_folder_no_links(*canonical_root);
  struct stat now {};
  // The name is looked up again inside the opened folder. Same device and same inode mean the same
  // file; a file put under that name since the first lstat differs and is refused.
  if (!to_dir.valid() || ::fstatat(from_dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(now.st_mode) || now.st_dev != source_stat.st_dev || now.st_ino != source_stat.st_ino)
    return fail(std::string(kRelocationRefused));
  if (auto seam = current_seams().before_rename) seam();
  if (!move_without_replacing(from_dir.get(), to_dir.get(), name)) return fail(std::string(kRelocationRefused));
  // Only after the rename has succeeded, so the index does not learn of a path that holds nothing.
  reindex_relocated_model(checked, destination);
  return plain_path_text(destination);
}

Result<void> storage_open_location(std::string_view path_text, std::optional<bool> create) {
  const StorageConfig config = load_storage_config();
  std::vector<fs::path> known = known_locations(config);
  const fs::path target(plain_path_text(fs::path(std::string(path_text))));
  // Creation is tried only for a missing target; for an existing one the flag has no effect. A
  // folder just created still passes through all the checks below before it is shown.
  if (create.value_or(false) && !exists_followed(target)) TRY(create_configured_folder(target, config));
  known = dedupe_paths(known);
  const PathParts parts = path_parts(target.native());
  // Tested before any location is asked, so a ".." cannot make the text look as if it lay below a
  // known folder.
  if (!parts.absolute || has_dot_dot_or_nul(parts)) return fail(std::string(kInvalidLocation));
  if (!exists_followed(target)) return fail(std::string(kMissingTarget));
  std::optional<fs::path> canonical;
  for (const auto& location : known) {
    auto accepted = TRY(accepted_by(location, target));
    if (accepted) {
      canonical = std::move(accepted);
      break;
    }
  }
  if (!canonical) return fail(std::string(kUnknownLocation));
  const auto opener = find_xdg_open();
  if (!opener) return fail(std::string(kNoFileManager));
  // Anything but a folder is shown by its folder: handed over itself, a
  // file would be opened by an application, or run.
  struct stat st {};
  // From here on the canonical path is used, not the text that was asked for, so xdg-open receives
  // the path that was accepted.
  fs::path folder = *canonical;
  if (::stat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) folder = canonical->parent_path();
  if (!platform::spawn_detached(opener->native(), {folder.native()})) return fail(std::string(kFileManagerFailed));
  return {};
}

}  // namespace mvd::models
