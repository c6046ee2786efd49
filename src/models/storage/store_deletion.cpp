/*
 * Deletes one stored model with its partial downloads and their records. The entry is picked by id
 * and read again under the index lock, then the files to remove are opened beneath their roots and
 * measured before the first one is unlinked, so a refusal or a failed check leaves the store as it
 * was. The index is saved after the files are gone: a run that stops halfway keeps the entry, and
 * a repeat skips what is already missing.
 */
#include "models/storage/store_deletion.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "app/message_catalog.hpp"
#include "models/storage/migration_state.hpp"
#include "models/storage/projector_bindings.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_index.hpp"
#include "models/storage/store_listing.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/private_files.hpp"
#include "platform/saturating.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

namespace {

// Makes paths written with either separator comparable; letter case is left as it is.
std::string folded(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

Error refused() { return fail(i18n_translate("hf.invalid")); }

struct Candidate {
  std::string path;
  fs::path root;
  bool partial = false;
};

// A file ready for removal, with its size read beforehand, since it cannot be asked for once the
// name is gone.
struct Kept {
  StoreFile file;
  std::uint64_t size = 0;
};

// A file is also busy when it is the projector of a model in use: deleting "p.gguf" is refused
// while an instance holds a model bound to it. If the path cannot be resolved, its text is
// compared instead.
bool model_busy(const std::string& model_file) {
  if (store_instance_holds(model_file)) return true;
  std::error_code ec;
  const fs::path canonical = fs::canonical(model_file, ec);
  const std::string identity = ec ? model_file : canonical.string();
  for (const auto& entry : model_store_list()) {
    const auto projector = projector_for_model(entry.path);
    if (projector && same_path(*projector, identity) && store_instance_holds(entry.path)) return true;
  }
  return false;
}

// Removes the emptied folders between the model file and its root, the root
// never; the first folder that will not go ends it quietly.
void prune(const fs::path& root, const std::vector<std::string>& names) {
  platform::FileHandle root_fd = open_store_root(root);
  if (!root_fd.valid()) return;
  // For names {"a", "b", "m.gguf"} this removes "b" from "a", then "a" from the root. The list
  // must not be empty, or size() - 1 would wrap. AT_REMOVEDIR fails on a folder that still holds
  // something, which ends the climb.
  for (std::size_t depth = names.size() - 1; depth >= 1; --depth) {
    const std::vector<std::string> above(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(depth - 1));
    platform::FileHandle parent = platform::open_folder_beneath(root_fd.get(), above);
    if (!parent.valid() || store_unlink_at(parent.get(), names[depth - 1].c_str(), AT_REMOVEDIR) != 0) return;
  }
}

// The folder of a partial that is gone, when one of its records is still
// there: opened beneath the partial's root through no link, like the files
// removed.
std::optional<StoreFile> part_records_folder(const Candidate& c) {
  for (const std::string_view suffix : {kPartMarkerSuffix, kPartSourceSuffix}) {
    Result<StoreFile> record = open_store_file(c.root, fs::path(c.path + std::string(suffix)));
    if (!record) continue;
    // remove_part_records_at is given the partial's name, not the record's, so the name is put
    // back here; one record found is enough.
    record->name = fs::path(c.path).filename().string();
    return std::move(record).value();
  }
  return std::nullopt;
}

}  // namespace

Result<RemovalReport> model_store_delete(std::string_view id, const std::optional<std::string>& path) {
  if (!store_download_idle() || storage_migration_busy()) return fail(std::string(kDeleteBusy));
  std::vector<StoredModelView> matched;
  for (auto& v : list_stored_models())
    if (v.id == id && (!path || same_path(folded(v.path), folded(*path)))) matched.push_back(std::move(v));
  // No match and several matches give the same answer. An id present in two roots needs the path
  // to tell the entries apart.
  if (matched.size() != 1) return fail(std::string(kDeleteAmbiguous));

  std::optional<fs::path> owner;
  std::string model_file;
  for (const auto& root : store_scan_roots()) {
    const auto catalog = load_store_index(root);
    const auto it = std::find_if(catalog.models.begin(), catalog.models.end(),
                                 [&](const StoredModel& m) { return m.id == id; });
    if (it == catalog.models.end()) continue;
    const std::string joined = plain_path_text(fs::path(join_store_path(root.native(), folded(it->relative_path))));
    if (same_path(joined, matched.front().path)) {
      owner = root;
      model_file = joined;
      break;
    }
  }
  if (!owner) return refused();
  if (model_busy(model_file)) return fail(i18n_translate("hf.active"));

  // The catalog read above may be stale by now, so the entry is looked up again. The lock stays
  // held through the save, so a change made by another holder is not overwritten.
  std::lock_guard index_lock(store_index_lock());
  Catalog catalog = load_store_index(*owner);
  const auto position = std::find_if(catalog.models.begin(), catalog.models.end(),
                                     [&](const StoredModel& m) { return m.id == id; });
  if (position == catalog.models.end()) return refused();
  const auto relative = entry_relative_path(position->relative_path);
  if (!relative) return refused();
  const std::string relative_text = relative->string();
  // The entry counts itself, so 2 or more means that another entry names the same file and would
  // lose it.
  const auto sharing = std::count_if(catalog.models.begin(), catalog.models.end(), [&](const StoredModel& m) {
    return same_path(folded(m.relative_path), folded(position->relative_path));
  });
  if (sharing > 1) return fail(std::string(kDeleteShared));

  const std::string model_path = join_store_path(owner->native(), relative_text);
  const std::vector<Candidate> candidates{
      {model_path, *owner},
      {model_path + ".part", *owner, true},
      {join_store_path(storage_cache_root().native(), download_cache_part_name(*relative)), storage_cache_root(), true},
  };

  std::vector<Kept> kept;
  // Partials already gone whose records stayed: the folder and the partial's name.
  std::vector<StoreFile> orphan_records;
  for (const auto& c : candidates) {
    struct stat st {};
    if (::lstat(c.path.c_str(), &st) != 0) {
      // A file that is gone is skipped; another error stops here, before anything has been
      // removed.
      if (errno != ENOENT && errno != ENOTDIR)
        return fail("Impossible de vérifier " + plain_path_text(fs::path(c.path)) + " : " + std::strerror(errno));
      if (c.partial) {
        if (std::optional<StoreFile> records = part_records_folder(c)) orphan_records.push_back(std::move(*records));
      }
      continue;
    }
    StoreFile file = TRY(open_store_file(c.root, fs::path(c.path)));
    // Two candidates can lead to one file; kept twice, its second unlink would fail.
    const bool seen = std::any_of(kept.begin(), kept.end(), [&](const Kept& k) {
      return same_path(k.file.checked.native(), file.checked.native());
    });
    if (seen) continue;
    if (::fstatat(file.folder.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return fail(std::strerror(errno));
    kept.push_back(Kept{std::move(file), static_cast<std::uint64_t>(st.st_size)});
  }

  RemovalReport report;
  for (auto& k : kept) {
    const std::string shown = plain_path_text(k.file.checked);
    if (store_unlink_at(k.file.folder.get(), k.file.name.c_str(), 0) != 0)
      return fail("Suppression incomplète : " + shown + ". " + std::strerror(errno) +
                  ". Relancez la vérification du stockage.");
    struct stat st {};
    if (::fstatat(k.file.folder.get(), k.file.name.c_str(), &st, 0) == 0)
      return fail("Le fichier existe encore après suppression.");
    // A partial's records go with it; the model file has none.
    if (k.file.name.ends_with(".part")) remove_part_records_at(k.file.folder.get(), k.file.name);
    report.removed_bytes = platform::add_saturating(report.removed_bytes, k.size);
    report.removed_files.push_back(shown);
  }
  for (const StoreFile& r : orphan_records) remove_part_records_at(r.folder.get(), r.name);

  std::vector<std::string> names;
  for (const auto& part : *relative) names.push_back(part.string());
  catalog.models.erase(position);
  // If the save fails, the files are already gone and the entry stays in the stored index; folders
  // are pruned after a successful save.
  TRY(save_store_index(*owner, catalog));
  if (names.size() > 1) prune(*owner, names);
  return report;
}

}  // namespace mvd::models
