/*
 * Lists the indexed models of all store roots, registers a GGUF file that already lies in one, and
 * rewrites entries after a file has moved. A listing first loads the indexes, then joins and
 * deduplicates the paths; the page's form also drops entries whose file is gone. An import finds
 * the owning root, judges the file through an opened descriptor, and touches the index last.
 */
#include "models/storage/store_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "app/json_store.hpp"
#include "app/save_failure.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/ascii_text.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

std::string folded(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

StoredModelView view_of(const StoredModel& m, std::string path) {
  return StoredModelView{m.id, m.repository, m.file, m.bytes, std::move(path), m.sha256};
}

// An index entry names a file below its own root: the program never writes
// a ".." there, and one would list any file of the machine as a model.
bool entry_stays_in_root(const StoredModel& m) {
  // path_parts drops empty and "." names, so "" and "./" are refused here. "/a.gguf" passes:
  // join_store_path appends it as text, which keeps it below the root.
  const PathParts parts = path_parts(folded(m.relative_path));
  return !parts.names.empty() &&
         std::none_of(parts.names.begin(), parts.names.end(), [](const std::string& n) { return n == ".."; });
}

std::string entry_path(const fs::path& root, const StoredModel& m) {
  return plain_path_text(fs::path(join_store_path(root.native(), folded(m.relative_path))));
}

bool has_gguf_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot makes a hidden name, not an extension: ".gguf" is refused, "m.GGUF" accepted.
  if (dot == std::string_view::npos || dot == 0) return false;
  return platform::ascii_iequal(name.substr(dot + 1), "gguf");
}

std::uint32_t le32(const unsigned char* b) {
  // Built byte by byte, so neither the host's byte order nor the alignment of b matters; the casts
  // come before the shifts so that b[3] << 24 cannot overflow an int.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}
std::uint64_t le64(const unsigned char* b) {
  return static_cast<std::uint64_t>(le32(b)) | static_cast<std::uint64_t>(le32(b + 4)) << 32;
}

// h must hold at least 16 bytes: the magic at 0, the version at 4, the tensor count at 8. The file
// must then have room for the 24 header bytes and 24 more per tensor, so a count of 100 needs 2424
// bytes.
bool header_accepted(const unsigned char* h, std::uint64_t size) {
  if (std::string_view(reinterpret_cast<const char*>(h), 4) != "GGUF") return false;
  const std::uint32_t version = le32(h + 4);
  if (version != 2 && version != 3) return false;
  const std::uint64_t tensors = le64(h + 8);
  if (tensors == 0) return false;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Both steps saturate instead of wrapping: a count of 2^60 ends as kMax, which no file size
  // reaches, where a wrapped product could come out small enough to pass.
  const std::uint64_t table = tensors > kMax / 24 ? kMax : tensors * 24;
  const std::uint64_t needed = table > kMax - 24 ? kMax : table + 24;
  return size >= needed;
}

bool read_exactly(int fd, unsigned char* out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    // One read may deliver fewer bytes than asked, hence the loop; 0 means the file ended before
    // count bytes, which is a failure.
    const ssize_t n = ::read(fd, out + got, count - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t component_count(const fs::path& p) { return path_parts(p.native()).names.size(); }

}  // namespace

bool same_repository_file(std::string_view repository_a, std::string_view file_a, std::string_view repository_b,
                          std::string_view file_b) {
  for (std::string_view r : {repository_a, repository_b})
    if (r.empty() || platform::ascii_iequal(r, "local")) return false;
  // The hub reads repository names in any case; file names are the file
  // system's, where m.gguf and M.gguf are two files.
  return platform::ascii_iequal(repository_a, repository_b) && file_a == file_b;
}

std::vector<fs::path> store_scan_roots() {
  auto roots = model_store_roots();
  roots.push_back(vision_store_root());
  return roots;
}

namespace {

// One root with its index as read.
struct RootIndex {
  fs::path root;
  Catalog catalog;
};

// Every root's index; an unreadable or invalid one is empty.
std::vector<RootIndex> read_indexes() {
  std::vector<RootIndex> out;
  for (const auto& root : store_scan_roots()) out.push_back({root, load_store_index(root)});
  return out;
}

// Every root's entries in first-seen order, one view per path; `in_roots_only`
// leaves out the entries that leave their root.
std::vector<StoredModelView> stored_model_views(const std::vector<RootIndex>& indexes, bool in_roots_only) {
  std::vector<StoredModelView> out;
  for (const auto& [root, catalog] : indexes) {
    for (const auto& m : catalog.models) {
      if (in_roots_only && !entry_stays_in_root(m)) continue;
      std::string path = entry_path(root, m);
      // Compared by component, so "/m//a.gguf" repeats "/m/a.gguf". The first root in scan order
      // supplies the view that is kept.
      const bool seen = std::any_of(out.begin(), out.end(), [&](const auto& v) { return same_path(v.path, path); });
      if (!seen) out.push_back(view_of(m, std::move(path)));
    }
  }
  return out;
}

// The page's listing: an entry that the deletion would refuse as leaving
// its root is never offered as a model.
std::vector<StoredModelView> page_listing(const std::vector<RootIndex>& indexes) {
  auto all = stored_model_views(indexes, true);
  std::erase_if(all, [](const StoredModelView& v) {
    struct stat st {};
    return ::stat(v.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode);
  });
  return all;
}

// The strict read of a root's index; bytes that are not an index are
// refused with the file's path, as every damaged store file is.
Result<Catalog> read_index_naming_damage(const fs::path& root) {
  Result<Catalog> read = load_store_index_checked(root);
  // The damage is recognised by its message, so load_store_index_checked must return
  // kStoreIndexInvalid unaltered; its other errors already carry the path.
  if (!read && read.message() == kStoreIndexInvalid) return damaged_store_error(kStoreIndexKind, root / "index.json");
  return read;
}

}  // namespace

std::vector<StoredModelView> list_stored_models() { return stored_model_views(read_indexes(), false); }

std::vector<StoredModelView> model_store_list() { return page_listing(read_indexes()); }

Result<std::vector<StoredModelView>> model_store_list_answer() {
  // Each index read once, strictly: one that is there and does not read
  // is said, never listed as an empty library.
  std::vector<RootIndex> indexes;
  for (const auto& root : store_scan_roots()) {
    auto read = read_index_naming_damage(root);
    if (!read) return std::move(read).error();
    indexes.push_back({root, std::move(read).value()});
  }
  return page_listing(indexes);
}

Result<StoredModelView> model_store_import(std::string_view path_text) {
  // Taken before the index lock, which the import needs just for its last stage; keep that order.
  std::lock_guard import_lock(store_import_lock());
  if (!store_download_idle() || storage_migration_busy()) return fail(std::string(kImportBusy));
  const fs::path path{std::string(path_text)};
  auto roots = store_scan_roots();
  // Deepest root first: with roots /m and /m/vision, /m/vision/a.gguf goes into the index of
  // /m/vision. Roots of equal depth keep their scan order.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const fs::path& a, const fs::path& b) { return component_count(a) > component_count(b); });
  std::optional<fs::path> owner;
  std::optional<StoreFile> file;
  for (const auto& root : roots) {
    if (auto opened = open_store_file(root, path)) {
      owner = root;
      file = std::move(opened).value();
      break;
    }
  }
  if (!owner) return fail(std::string(kImportOutside));
  const fs::path& guarded = file->checked;
  if (!has_gguf_extension(guarded.filename().native())) return fail("Choisissez un fichier GGUF.");
  // Opened by name within the folder descriptor, so the folders are not looked up again.
  // O_NOFOLLOW refuses a link now standing at that name, and O_NONBLOCK keeps a FIFO from stalling
  // the open until fstat rejects it.
  platform::FileHandle fd(
      ::openat(file->folder.get(), file->name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Impossible de lire ce modèle.");
  unsigned char header[24];
  if (!read_exactly(fd.get(), header, sizeof header)) return fail("Fichier GGUF incomplet.");
  // Measured again after the header was read, so the size that is checked and stored is the later
  // one.
  if (::fstat(fd.get(), &st) != 0) return fail("Impossible de vérifier ce fichier.");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!header_accepted(header, size)) return fail("Ce fichier n’a pas un en-tête GGUF reconnu ou semble incomplet.");
  std::error_code ec;
  // The guarded path is canonical, so the root must be too. If /home/u links to /data/u, a file of
  // root /home/u/store begins with /data/u/store, and path_rest would find no common start.
  const fs::path canonical_root = fs::canonical(*owner, ec);
  if (ec) return fail("Dossier de modèles inaccessible.");
  const auto rest = path_rest(canonical_root.native(), guarded.native());
  if (!rest || rest->empty()) return fail("Emplacement invalide.");
  std::string relative;
  for (const auto& name : *rest) relative += (relative.empty() ? "" : "/") + name;
  relative = plain_path_text(fs::path(relative));

  return with_store_index(*owner, [&](const fs::path& root) -> Result<StoredModelView> {
    Catalog catalog = TRY(read_index_naming_damage(root));
    const std::string shown = plain_path_text(fs::path(join_store_path(root.native(), relative)));
    for (const auto& m : catalog.models)
      if (same_path(folded(m.relative_path), relative)) return view_of(m, shown);
    // For "sub/m.gguf" the id is "local:sub/m.gguf" and the file "m.gguf"; the repository "local"
    // keeps same_repository_file from ever matching it.
    StoredModel entry{"local:" + relative, "local", plain_path_text(guarded.filename()), relative, size,
                      std::nullopt};
    catalog.models.push_back(entry);
    const std::string text = store_index_to_json(catalog);
    if (text.empty()) return fail("Impossible d’enregistrer le modèle.");
    if (auto written = json_write_atomic(root / "index.json", text); !written)
      return fail(quoted_failure_text("Impossible d’enregistrer le modèle dans la bibliothèque.", written.error(),
                                      kStoreIndexFileKind, root / "index.json", false));
    return view_of(entry, shown);
  });
}

void reindex_relocated_model(const fs::path& old_path, const fs::path& new_path) {
  const std::string old_text = plain_path_text(old_path);
  std::lock_guard lock(store_index_lock());
  for (const auto& root : model_store_roots()) {
    // The lenient read is enough: an index that does not read yields no entries, so nothing is
    // marked and the file is not rewritten.
    Catalog catalog = load_store_index(root);
    bool marked = false;
    for (auto& m : catalog.models) {
      const std::string joined = join_store_path(root.native(), folded(m.relative_path));
      // An import stores the lossy UTF-8 text of a path, so an old path with other bytes can match
      // only in that form; the second test compares the native text.
      if (!same_path(plain_path_text(fs::path(joined)), old_text) && !same_path(joined, old_path.native())) continue;
      marked = true;
      // With root /m, a move to /m/b/a.gguf stores "b/a.gguf"; when the new path lies outside this
      // root, the entry keeps its former one.
      if (auto rest = path_rest(root.native(), new_path.native()); rest && !rest->empty()) {
        std::string relative;
        for (const auto& name : *rest) relative += (relative.empty() ? "" : "/") + name;
        m.relative_path = plain_path_text(fs::path(relative));
      }
    }
    if (marked) (void)save_store_index(root, catalog);
  }
}

std::mutex& store_import_lock() {
  static auto* lock = new std::mutex();
  return *lock;
}

}  // namespace mvd::models
