/*
 * Walks the known roots into two lists, model files and partial downloads, then settles what each
 * file is by matching its path against the index records. The kind field holds a root label during
 * the walk, and row_of puts the final class in its place. Order matters: the store is walked
 * first, a path found twice keeps its first label, the index then claims files, and unclaimed ones
 * are judged afterwards, because the search for twins needs to know which files are claimed.
 * Problems met on the way become warnings and the audit goes on.
 */
#include "models/storage/store_audit.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "models/storage/storage_config.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_listing.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/ascii_text.hpp"
#include "platform/utf8.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

// Labels of the root a file was found under, not final classes: an "old" file can end as
// old_location, duplicate or reused.
constexpr std::string_view kPreferred = "preferred";
constexpr std::string_view kOld = "old";
constexpr std::string_view kExternal = "external";

constexpr std::string_view kNoteValid = "valide";
constexpr std::string_view kNoteOld = "ancien emplacement MVD";
constexpr std::string_view kNoteMissing = "indexé, fichier absent";
constexpr std::string_view kNoteDuplicate = "doublon possible : même nom et taille, contenu non comparé";
constexpr std::string_view kNoteReused = "réutilisé, référencé hors index";
constexpr std::string_view kNoteOrphan = "présent, non indexé";
constexpr std::string_view kNoteExternal = "externe, non géré";
constexpr std::string_view kNotePart = "téléchargement incomplet";
constexpr std::string_view kNoteExternalPart = "téléchargement externe, non géré";

std::string child_path(const std::string& folder, const char* name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

void scan_folder(const std::string& folder, std::string_view label, std::vector<StorageAuditRow>& files,
                 std::vector<StorageAuditRow>& parts, int depth, std::vector<std::string>& warnings) {
  const fs::path shown(folder);
  // Depth counts from the starting folder at 0, so level 32 is still read and level 33 gives a
  // warning. Each level keeps its directory open while it recurses, so the limit also holds a walk
  // started at 0 to 33 open directories.
  if (depth > kAuditDepthLimit) {
    warnings.push_back("Limite de profondeur : " + plain_path_text(shown));
    return;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;
  if (::lstat(folder.c_str(), &st) != 0) {
    warnings.push_back("Dossier inaccessible : " + plain_path_text(shown));
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    warnings.push_back("Lien ou jonction ignoré : " + plain_path_text(shown));
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  // Opened without following, so a link swapped in since the test is not
  // read through.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // fdopendir takes over the descriptor when it succeeds, and closedir then closes it; after a
  // failure the descriptor is still ours and has to be closed by hand.
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    if (fd >= 0) ::close(fd);
    warnings.push_back("Dossier inaccessible : " + plain_path_text(shown));
    return;
  }
  for (;;) {
    // readdir returns null both at the end and on an error, and errno tells them apart. It is
    // cleared on each pass since the calls in the body may have set it.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) warnings.push_back("Entrée inaccessible : " + plain_path_text(shown));
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::string path = child_path(folder, entry->d_name);
    struct stat est {};
    if (::fstatat(::dirfd(dir), entry->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      warnings.push_back("Entrée inaccessible : " + plain_path_text(fs::path(path)));
      continue;
    }
    if (S_ISLNK(est.st_mode)) {
      warnings.push_back("Lien ou jonction ignoré : " + plain_path_text(fs::path(path)));
      continue;
    }
    if (S_ISDIR(est.st_mode)) {
      scan_folder(path, label, files, parts, depth + 1, warnings);
      continue;
    }
    if (!platform::is_valid_utf8(name)) continue;
    const std::string folded = platform::ascii_lower(name);
    std::vector<StorageAuditRow>* into = nullptr;
    // The end of the name decides, so "a.gguf.part" is a partial and not a model.
    if (folded.ends_with(".gguf")) into = &files;
    else if (folded.ends_with(".part")) into = &parts;
    if (!into) continue;
    into->push_back(StorageAuditRow{std::string(label), plain_path_text(fs::path(path)), std::string(name),
                                    static_cast<std::uint64_t>(est.st_size), ""});
  }
  ::closedir(dir);
}

// The first record of each path text.
void drop_repeated_paths(std::vector<StorageAuditRow>& rows) {
  std::unordered_set<std::string> seen;
  std::vector<StorageAuditRow> kept;
  kept.reserve(rows.size());
  for (auto& r : rows)
    if (seen.insert(r.path).second) kept.push_back(std::move(r));
  rows = std::move(kept);
}

// A root named through a link (or a linked parent) is read at its real
// place: the walk itself follows no link, and the index records and the
// files found must name the same paths.
fs::path resolved_root(const fs::path& root) {
  std::error_code ec;
  fs::path out = fs::canonical(root, ec);
  return ec ? root : out;
}

// The stored models of every root as listed, except entries whose relative
// path names no file of their root.
std::vector<StorageAuditRow> index_records() {
  std::vector<StorageAuditRow> out;
  for (const auto& listed : store_scan_roots()) {
    const fs::path root = resolved_root(listed);
    for (const auto& m : load_store_index(root).models) {
      if (!entry_relative_path(m.relative_path)) continue;
      std::string relative = m.relative_path;
      // Index entries may hold backslashes, while the walk builds its paths with slashes and
      // audit_model_store matches the two byte for byte.
      std::replace(relative.begin(), relative.end(), '\\', '/');
      std::string path = plain_path_text(fs::path(join_store_path(root.native(), relative)));
      // Two roots can list one file. The first entry stays; a repeat of the same path would come
      // out as missing, since a file is claimed once.
      const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& r) { return same_path(r.path, path); });
      if (!seen) out.push_back(StorageAuditRow{"", std::move(path), m.file, m.bytes, ""});
    }
  }
  return out;
}

StorageAuditRow row_of(const StorageAuditRow& record, std::string_view kind, std::string_view note) {
  return StorageAuditRow{std::string(kind), record.path, record.name, record.bytes, std::string(note)};
}

}  // namespace

void scan_model_folder(const fs::path& folder, std::string_view label, std::vector<StorageAuditRow>& files,
                       std::vector<StorageAuditRow>& parts, int depth, std::vector<std::string>& warnings) {
  scan_folder(folder.native(), label, files, parts, depth, warnings);
}

StorageAudit audit_model_store() {
  std::vector<StorageAuditRow> files;
  std::vector<StorageAuditRow> parts;
  std::vector<std::string> warnings;
  const fs::path store_root = resolved_root(model_store_root());
  const std::string store_text = plain_path_text(store_root);
  scan_model_folder(store_root, kPreferred, files, parts, 0, warnings);
  for (const auto& listed : model_store_roots()) {
    const fs::path root = resolved_root(listed);
    if (plain_path_text(root) != store_text) scan_model_folder(root, kOld, files, parts, 0, warnings);
  }
  scan_model_folder(resolved_root(storage_cache_root()), kOld, files, parts, 0, warnings);
  for (const auto& dir : external_model_dirs()) scan_model_folder(dir, kExternal, files, parts, 0, warnings);
  scan_model_folder(resolved_root(vision_store_root()), kPreferred, files, parts, 0, warnings);

  const std::vector<StorageAuditRow> indexed = index_records();
  drop_repeated_paths(files);
  drop_repeated_paths(parts);
  const std::vector<std::string> referenced_list = referenced_model_files();
  const std::unordered_set<std::string> referenced(referenced_list.begin(), referenced_list.end());

  StorageAudit audit;
  // The keys are views into the path strings of files, so files must not grow, shrink or be
  // reordered from here on. External files are left out: an index record pointing at one comes out
  // as missing, and the file still gets its external row.
  std::unordered_map<std::string_view, std::size_t> by_path;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].kind != kExternal) by_path.emplace(files[i].path, i);
  std::vector<bool> claimed(files.size(), false);
  for (const auto& record : indexed) {
    const auto found = by_path.find(record.path);
    if (found == by_path.end() || claimed[found->second]) {
      // A missing row shows the size the index recorded; the valid and old rows below show the
      // size found on disk.
      audit.rows.push_back(row_of(record, "missing", kNoteMissing));
      ++audit.missing;
      continue;
    }
    claimed[found->second] = true;
    const auto& file = files[found->second];
    if (file.kind == kPreferred) {
      audit.rows.push_back(row_of(file, "valid", kNoteValid));
      ++audit.valid;
    } else {
      audit.rows.push_back(row_of(file, "old_location", kNoteOld));
      ++audit.old_locations;
    }
  }

  // Possible twins by folded name and size; only files that are claimed or
  // lie in the store or vision root count as the other half.
  std::map<std::pair<std::string, std::uint64_t>, std::vector<std::size_t>> twins;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (files[i].kind != kExternal && (claimed[i] || files[i].kind == kPreferred))
      twins[{platform::ascii_lower(files[i].name), files[i].bytes}].push_back(i);
  // An unindexed 100-byte "X.GGUF" in an old root is a duplicate if the store holds an "x.gguf" of
  // 100 bytes. Two unclaimed copies that both lie in old roots are not in the map and do not make
  // each other duplicates. Empty files have no twin, as their equal size says nothing. A preferred
  // file finds itself in its own group, hence the test for a different path.
  const auto has_twin = [&](std::size_t i) {
    if (files[i].bytes == 0) return false;
    const auto group = twins.find({platform::ascii_lower(files[i].name), files[i].bytes});
    if (group == twins.end()) return false;
    return std::any_of(group->second.begin(), group->second.end(),
                       [&](std::size_t j) { return files[j].path != files[i].path; });
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& file = files[i];
    if (file.kind == kExternal || claimed[i]) continue;
    // The order of these tests decides: a referenced file that also has a twin is reported as
    // duplicate, not reused.
    if (has_twin(i)) {
      audit.rows.push_back(row_of(file, "duplicate", kNoteDuplicate));
      ++audit.duplicates;
    } else if (referenced.contains(file.path)) {
      audit.rows.push_back(row_of(file, "reused", kNoteReused));
      ++audit.reused;
    } else if (file.kind == kPreferred) {
      audit.rows.push_back(row_of(file, "orphan", kNoteOrphan));
      ++audit.orphans;
    } else {
      audit.rows.push_back(row_of(file, "old_location", kNoteOld));
      ++audit.old_locations;
    }
  }
  for (const auto& file : files) {
    if (file.kind != kExternal) continue;
    audit.rows.push_back(row_of(file, "external", kNoteExternal));
    ++audit.external;
  }
  for (const auto& part : parts) {
    if (part.kind == kExternal) {
      // External partials get a row but raise no counter, so the counters can add up to less than
      // the number of rows.
      audit.rows.push_back(row_of(part, "external", kNoteExternalPart));
      continue;
    }
    audit.rows.push_back(row_of(part, "part", kNotePart));
    ++audit.parts;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The room left is compared before adding, so the sum cannot wrap: with 10 bytes left below
    // the maximum, a 12-byte part sets it to the maximum.
    audit.recoverable_bytes = part.bytes > kMax - audit.recoverable_bytes ? kMax : audit.recoverable_bytes + part.bytes;
  }
  // Overlapping roots can report one problem twice; sorting puts equal texts side by side, which
  // unique needs.
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  audit.warnings = std::move(warnings);
  return audit;
}

}  // namespace mvd::models
