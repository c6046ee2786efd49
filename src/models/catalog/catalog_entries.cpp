/*
 * Builds the catalog's view entries in two stages. The first goes model by model: it picks a
 * variant, looks for that file and the companion among the installed ones, works out the context
 * and memory, and fills the entry. The second adds what capability hints say, and must come later
 * because it searches by the selected file and variants the first stage stored. Nothing is kept
 * between calls.
 */
#include "models/catalog/catalog_entries.hpp"

#include "models/catalog/file_name_labels.hpp"
#include "models/catalog/group_fit.hpp"
#include "models/catalog/role_picks.hpp"
#include "platform/ascii_text.hpp"
#include "platform/saturating.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

namespace {

// Only the last component of the recorded model id is compared, ignoring ASCII case. The first
// match wins: roles of a later entry with the same file name are not merged in. No match gives an
// empty list.
std::vector<std::string> roles_observed_for(std::string_view file_name,
                                            const std::vector<ObservedRoleEntry>& observed_roles) {
  for (const auto& entry : observed_roles)
    if (platform::ascii_iequal(last_path_component(entry.model_id), file_name)) return entry.roles;
  return {};
}

CatalogViewModel entry_for(const CatalogModel& model, const MachineFacts& machine,
                           const std::vector<InstalledFile>& installed,
                           const std::vector<ObservedRoleEntry>& observed_roles) {
  const CatalogVariant& selected = choose_variant(model, machine, installed, true, std::nullopt);
  const InstalledFile* match = installed_file_for(model.repository, selected.file, installed);
  // A projector counts only as its own repository's file: several models
  // ship one under the same generic name.
  const bool companion_present = companion_installed(model, installed);
  // The context has to be settled first, since the memory estimate below is made for exactly that
  // context.
  const ContextFit best = best_context_for_variant(selected.bytes, model.parameter_billion, model.declared_context,
                                                   machine, model.active_billion);
  const std::uint64_t companion_bytes = model.companion ? model.companion->bytes : 0;
  // A group of one model. The companion's bytes go into this estimate, whereas the context search
  // above is given the weights alone.
  const PlannedModel planned{model.display_name,      selected.file,          selected.bytes,    companion_bytes,
                             model.parameter_billion, model.declared_context, model.active_billion};
  const FitEstimate estimate = estimate_group_fit({planned}, best.context, machine);

  CatalogViewModel e;
  e.catalog_id = model.catalog_id;
  e.family = model.family;
  e.display_name = model.display_name;
  e.description_key = model.description_key;
  e.repository = model.repository;
  e.parameter_class = size_label(model.parameter_billion);
  e.declared_context = model.declared_context;
  e.candidate_roles = model.candidate_roles;
  // Roles are looked up by the installed file's name, so without a local file the list starts
  // empty.
  e.observed_roles = match ? roles_observed_for(match->name, observed_roles) : std::vector<std::string>{};
  e.selected_file = selected.file;
  e.selected_quant = selected.quant;
  e.selected_bytes = selected.bytes;
  if (model.companion) {
    e.companion_file = model.companion->file;
    e.companion_bytes = model.companion->bytes;
  }
  // Both parts are needed here, but installed_path depends on the weights alone: an entry can
  // carry a path while installed is false.
  e.installed = match != nullptr && companion_present;
  e.installed_path = match ? match->path : std::string();
  e.missing_bytes = match ? 0 : selected.bytes;
  // With weights of 4 GB and a projector of 1 GB, neither present, 5 GB are missing; with only the
  // weights present, 1 GB. The catalog checks set no upper limit on a companion's size, hence the
  // saturating sum. A model without a companion adds 0 in either case.
  if (!companion_present) e.missing_bytes = platform::add_saturating(e.missing_bytes, companion_bytes);
  e.fit = std::string(best.fit);
  e.context_auto = best.context;
  e.estimated_ram_bytes = estimate.ram_bytes;
  e.estimated_vram_bytes = estimate.vram_bytes;
  e.license = is_blank(model.license) ? model.license_name : model.license;
  e.architecture = model.architecture;
  e.usages = derive_usages(model);
  e.in_catalog = true;
  e.tools_proven = false;
  for (const auto& v : model.files) {
    // Each variant gets its own context and fit, so a smaller file may show a longer context than
    // the selected one. Its installed flag concerns that file alone and says nothing of the
    // companion.
    const ContextFit fit =
        best_context_for_variant(v.bytes, model.parameter_billion, model.declared_context, machine, model.active_billion);
    const InstalledFile* at = installed_file_for(model.repository, v.file, installed);
    e.variants.push_back(
        {v.file, v.quant, v.bytes, std::string(fit.fit), fit.context, at != nullptr, at ? at->path : std::string()});
  }
  return e;
}

}  // namespace

std::vector<CatalogViewModel> catalog_model_entries(const std::vector<CatalogModel>& models,
                                                    const MachineFacts& machine,
                                                    const std::vector<InstalledFile>& installed,
                                                    const std::vector<ObservedRoleEntry>& observed_roles) {
  std::vector<CatalogViewModel> entries;
  entries.reserve(models.size());
  for (const auto& model : models) entries.push_back(entry_for(model, machine, installed, observed_roles));
  return entries;
}

void annotate_catalog_entries(std::vector<CatalogViewModel>& entries, const std::vector<CapabilityHint>& hints) {
  if (hints.empty()) return;
  for (auto& e : entries) {
    if (!e.in_catalog) continue;
    auto hint = find_capability_for_file(hints, e.selected_file);
    // Runs only while no hint is found. If the selected file and variants[0] have none but
    // variants[1] does, the loop ends there and later variants are not consulted.
    for (std::size_t i = 0; !hint && i < e.variants.size(); ++i) hint = find_capability_for_file(hints, e.variants[i].file);
    if (hint) add_observed_roles(e.usages, e.observed_roles, e.tools_proven, *hint);
  }
}

}  // namespace mvd
