/*
 * Builds the model library record by reading its sources in a fixed order, ranking the catalog's
 * models and planning the profiles, then adding the local files and copying in the catalog's
 * header. A second lookup goes from a stored file's path to its store entry and from there to a
 * catalog variant, to find a display name. Outside data comes in through the sources structure, so
 * a caller can substitute any of it.
 */
#include "models/catalog/model_catalog_view.hpp"

#include <algorithm>

#include "hardware/placement_store.hpp"
#include "models/catalog/catalog_entries.hpp"
#include "models/catalog/file_name_labels.hpp"
#include "platform/ascii_text.hpp"
#include "models/catalog/local_entries.hpp"
#include "models/catalog/view_profiles.hpp"

namespace mvd {

void dedup_strings(std::vector<std::string>& texts) {
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
}

ModelCatalogView build_model_catalog_view(const ModelCatalogViewSources& sources) {
  // The order matters: the profiles see the store as step one read it; the
  // store and the capability records are read again for the local files.
  const CatalogViewInputs inputs = gather_catalog_view_inputs(sources.inputs);
  ActiveCatalog active = sources.active_catalog();
  // A reference into `active`, which must stay alive and keep its model list in place until the
  // view is built.
  const std::vector<CatalogModel>& models = active.catalog.models;

  ModelCatalogView view;
  view.models = catalog_model_entries(models, inputs.machine, inputs.installed, inputs.observed_roles);
  view.profiles = build_catalog_view_profiles(models, inputs.machine, inputs.installed);
  view.remote_refresh = sources.remote_refresh();

  view.families.reserve(models.size());
  for (const auto& m : models) view.families.push_back(m.family);
  // Removing duplicates compares neighbours only: unsorted, "Qwen", "Phi", "Qwen" would keep both
  // copies.
  std::sort(view.families.begin(), view.families.end());
  dedup_strings(view.families);

  const std::vector<CapabilityHint> hints = gather_capability_hints(sources.inputs);
  const std::vector<LocalModelFile> local = gather_local_model_files(hints, sources.inputs);
  // Runs before the local files are added, so it sees catalog entries alone; local files take
  // their hints while being added.
  annotate_catalog_entries(view.models, hints);
  view.models.reserve(view.models.size() + local.size());
  add_local_model_entries(local, hints, inputs.machine, view.models, view.families);

  view.schema = active.catalog.schema;
  view.catalog_version = active.catalog.catalog_version;
  // The moves come last and take only strings of the header, so `models` still refers to intact
  // data.
  view.source = std::move(active.catalog.source);
  view.trust_source = std::move(active.trust_source);
  view.trust_warning = std::move(active.trust_warning);
  view.free_disk_bytes = inputs.machine.free_disk_bytes;
  view.storage_root = inputs.storage_root;
  return view;
}

Result<std::string> write_model_catalog_view_json(const ModelCatalogView& view) {
  // The codec kit's writer has no failure of its own.
  return codec::to_compact(view);
}

std::optional<std::string> catalog_display_name(const std::string& model_file, const ModelCatalogViewSources& sources) {
  const auto stored = sources.inputs.store_list();
  const auto entry = std::find_if(stored.begin(), stored.end(), [&](const models::StoredModelView& s) {
    return model_paths_equal(s.path, model_file);
  });
  if (entry == stored.end() || entry->repository.empty()) return std::nullopt;
  const std::string_view name = last_path_component(entry->file);
  // The loop binds to a member of the returned temporary, which keeps the whole catalog alive
  // until the loop ends.
  for (const auto& m : sources.active_catalog().catalog.models) {
    if (!platform::ascii_iequal(m.repository, entry->repository)) continue;
    for (const auto& v : m.files)
      if (platform::ascii_iequal(last_path_component(v.file), name)) return m.display_name;
  }
  return std::nullopt;
}

}  // namespace mvd
