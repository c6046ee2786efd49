#include "models/catalog/model_catalog_view.hpp"

#include <algorithm>

#include "models/catalog/catalog_entries.hpp"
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
  const std::vector<CatalogModel>& models = active.catalog.models;

  ModelCatalogView view;
  view.models = catalog_model_entries(models, inputs.machine, inputs.installed, inputs.observed_roles);
  view.profiles = build_catalog_view_profiles(models, inputs.machine, inputs.installed);
  view.remote_refresh = sources.remote_refresh();

  view.families.reserve(models.size());
  for (const auto& m : models) view.families.push_back(m.family);
  std::sort(view.families.begin(), view.families.end());
  dedup_strings(view.families);

  const std::vector<CapabilityHint> hints = gather_capability_hints(sources.inputs);
  const std::vector<LocalModelFile> local = gather_local_model_files(hints, sources.inputs);
  annotate_catalog_entries(view.models, hints);
  view.models.reserve(view.models.size() + local.size());
  add_local_model_entries(local, hints, inputs.machine, view.models, view.families);

  view.schema = active.catalog.schema;
  view.catalog_version = active.catalog.catalog_version;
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

}  // namespace mvd
