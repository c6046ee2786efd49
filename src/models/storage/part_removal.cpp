/*
 * Deletes one partial download after checking, in this order, the confirmation, the file name and
 * that no download or move is busy. The roots are then tried in turn, and the first that opens the
 * path decides the outcome: a failed unlink there ends the call without trying the others. The
 * unlink goes through the folder handle that root gave, not through the path text again.
 */
#include "models/storage/part_removal.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "models/storage/migration_state.hpp"
#include "models/storage/storage_config.hpp"
#include "models/storage/store_paths.hpp"
#include "platform/ascii_text.hpp"
#include "platform/utf8.hpp"

namespace mvd::models {
namespace fs = std::filesystem;

Result<void> storage_remove_part(std::string_view path, bool confirm) {
  if (!confirm) return fail("confirmation");
  const std::string text(path);
  const std::size_t slash = text.find_last_of('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  const std::string lower = platform::ascii_lower(name);
  // The suffix is compared in lower case: "a.gguf.PART" passes, "a.part.gguf" does not.
  if (name.empty() || !platform::is_valid_utf8(name) || lower.size() < 5 || !lower.ends_with(".part"))
    return fail("pas un téléchargement incomplet");
  if (!store_download_idle() || storage_migration_busy()) return fail("téléchargement ou déplacement en cours");
  std::vector<fs::path> roots = model_store_roots();
  roots.push_back(storage_cache_root());
  roots.push_back(model_store_root());
  roots.push_back(vision_store_root());
  for (const auto& root : roots) {
    auto file = open_store_file(root, fs::path(text));
    if (!file) continue;
    if (store_unlink_at(file->folder.get(), file->name.c_str(), 0) != 0) return fail("suppression refusée");
    // Reached only once the file is gone, so a refused deletion leaves its records alone.
    remove_part_records_at(file->folder.get(), file->name);
    return {};
  }
  return fail("hors emplacement MVD, lien ou fichier invalide");
}

}  // namespace mvd::models
