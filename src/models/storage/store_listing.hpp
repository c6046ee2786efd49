// The model store as one library: every indexed file of every root, the
// listing the page shows, the import of a GGUF file that already lies in a
// root (only the index changes; the file stays where it is), and the
// re-indexing of a moved file. The store roots are model_store_roots, then
// the vision root.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "models/storage/store_index.hpp"
#include "platform/result.hpp"

namespace mvd::models {

inline constexpr std::string_view kImportBusy =
    "Attendez la fin du téléchargement ou du déplacement avant d’ajouter ce modèle.";
inline constexpr std::string_view kImportOutside =
    "Ce fichier n’est pas dans un dossier de modèles MVD, ou passe par un lien.";

// The one rule by which a stored, queued or installed file stands for a
// repository's file: repositories equal ignoring ASCII case, file names equal,
// neither repository empty nor "local" (an imported file stands for none).
bool same_repository_file(std::string_view repository_a, std::string_view file_a, std::string_view repository_b,
                          std::string_view file_b);

// model_store_roots followed by vision_store_root.
std::vector<std::filesystem::path> store_scan_roots();

// Every entry of every root in first-seen order, whether or not its file
// exists; an entry whose path equals one already listed is dropped.
std::vector<StoredModelView> list_stored_models();
// The entries whose path names an existing regular file (links followed).
std::vector<StoredModelView> model_store_list();
// The page's answer: model_store_list, or the text that a root's index is
// damaged and kept in place, never an empty list that hides it.
Result<std::vector<StoredModelView>> model_store_list_answer();

// Registers the GGUF file at `path` in the index of the innermost root that
// accepts it; an existing entry of that file is answered as it is.
Result<StoredModelView> model_store_import(std::string_view path);

// After a move of one model file: the entries of the model roots that named
// the old path name the new one (when it lies in their root). Never fails.
void reindex_relocated_model(const std::filesystem::path& old_path, const std::filesystem::path& new_path);

// Held by an import for its whole run; no other operation takes it.
std::mutex& store_import_lock();

}  // namespace mvd::models
