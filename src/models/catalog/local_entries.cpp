/*
 * Places the model files found on disk in the library's entry list, one at a time in the order
 * given. A file can join a catalog entry as a variant or start an entry of its own, with a family
 * label. Either way its size is read from its name and turned into the best context for this
 * machine; a file that becomes an entry's selection also gets a memory estimate at that context.
 * The list is searched and extended in the same loop, so what earlier files added decides how
 * later ones are treated.
 */
#include "models/catalog/local_entries.hpp"

#include <algorithm>

#include "models/catalog/file_name_labels.hpp"
#include "models/catalog/group_fit.hpp"
#include "models/catalog/role_picks.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Variants are searched too because attach can record a second quantisation there while leaving
// selected_file alone.
bool already_shown(const std::vector<CatalogViewModel>& entries, std::string_view file) {
  return std::any_of(entries.begin(), entries.end(), [&](const CatalogViewModel& e) {
    return platform::ascii_iequal(e.selected_file, file) ||
           std::any_of(e.variants.begin(), e.variants.end(),
                       [&](const CatalogViewVariant& v) { return platform::ascii_iequal(v.file, file); });
  });
}

// The result points into `entries`, so it must be used before the vector grows. The in_catalog
// test keeps a file from attaching to a local entry pushed earlier in the loop. The repository is
// compared without ASCII case, the base name exactly.
CatalogViewModel* attach_target(std::vector<CatalogViewModel>& entries, std::string_view repository,
                                std::string_view base) {
  for (auto& e : entries) {
    if (!e.in_catalog || !platform::ascii_iequal(e.repository, repository)) continue;
    if (model_base_name(e.selected_file) == base) return &e;
    for (const auto& v : e.variants)
      if (model_base_name(v.file) == base) return &e;
  }
  return nullptr;
}

// A result of 0 means the name states no size; the fit is then worked out as for one billion
// parameters.
float billions_or_one(std::string_view file) {
  const float raw = parameter_billion_from_file_name(file);
  return raw > 0 ? raw : 1.0f;
}

void attach(CatalogViewModel& e, const LocalModelFile& f, const std::vector<CapabilityHint>& hints,
            const MachineFacts& machine) {
  const std::string quant = quant_label_from_file_name(f.file);
  const float billions = billions_or_one(f.file);
  const ContextFit best = best_context_for_variant(f.bytes, billions, e.declared_context, machine);
  const bool listed = std::any_of(e.variants.begin(), e.variants.end(),
                                  [&](const CatalogViewVariant& v) { return platform::ascii_iequal(v.file, f.file); });
  if (!listed) e.variants.push_back({f.file, quant, f.bytes, std::string(best.fit), best.context, true, f.path});
  // The first file attached to an entry that was not installed becomes its selection. With two
  // quantisations of one such model on disk, the first in file order sets the path, bytes and fit,
  // and the second is added as a variant only.
  if (!e.installed) {
    // The last field, active_billion, is left at 0, so the estimate counts the whole model as
    // active.
    const PlannedModel planned{f.file, f.file, f.bytes, e.companion_bytes, billions, e.declared_context};
    const FitEstimate estimate = estimate_group_fit({planned}, best.context, machine);
    e.installed = true;
    e.installed_path = f.path;
    e.selected_file = f.file;
    e.selected_quant = quant;
    e.selected_bytes = f.bytes;
    e.missing_bytes = 0;
    e.fit = std::string(best.fit);
    e.context_auto = best.context;
    e.estimated_ram_bytes = estimate.ram_bytes;
    e.estimated_vram_bytes = estimate.vram_bytes;
  }
  if (auto hint = find_capability_for_file(hints, f.file)) add_observed_roles(e.usages, e.observed_roles, e.tools_proven, *hint);
}

// `lower` must be the ASCII-lower-cased f.file: the coding words are searched in it and it forms
// the id, so names that differ only in case give one id.
CatalogViewModel local_entry(const LocalModelFile& f, const std::vector<CapabilityHint>& hints,
                             const MachineFacts& machine, std::string_view lower) {
  CatalogViewModel e;
  if (auto hint = find_capability_for_file(hints, f.file)) add_observed_roles(e.usages, e.observed_roles, e.tools_proven, *hint);
  if (std::any_of(kCodingWords.begin(), kCodingWords.end(), [&](std::string_view w) { return contains(lower, w); })) {
    push_unique_text(e.usages, "coder");
    push_unique_text(e.usages, "agent");
  }
  // The raw size is kept beside the substituted one so that a name without a size leaves
  // parameter_class empty instead of showing one billion.
  const float raw = parameter_billion_from_file_name(f.file);
  const float billions = raw > 0 ? raw : 1.0f;
  const ContextFit best = best_context_for_variant(f.bytes, billions, 0, machine);
  // There is no catalog declaration here, so the context just chosen also serves as the declared
  // one in the estimate.
  const PlannedModel planned{f.file, f.file, f.bytes, 0, billions, best.context};
  const FitEstimate estimate = estimate_group_fit({planned}, best.context, machine);
  const std::string quant = quant_label_from_file_name(f.file);

  e.catalog_id = std::string(kLocalIdPrefix) + std::string(lower);
  e.family = local_family_label(f.file);
  e.display_name = local_display_name(f.file);
  e.parameter_class = raw > 0 ? size_label(raw) : std::string();
  e.declared_context = 0;
  e.selected_file = f.file;
  e.selected_quant = quant;
  e.selected_bytes = f.bytes;
  e.installed = true;
  e.installed_path = f.path;
  e.missing_bytes = 0;
  e.fit = std::string(best.fit);
  e.context_auto = best.context;
  e.estimated_ram_bytes = estimate.ram_bytes;
  e.estimated_vram_bytes = estimate.vram_bytes;
  e.in_catalog = false;
  e.variants.push_back({f.file, quant, f.bytes, std::string(best.fit), best.context, true, f.path});
  return e;
}

}  // namespace

// Table order settles names with two families in them: "DeepSeek-Distill-Qwen-7B.gguf" gives
// "DeepSeek", because that needle is tried before "qwen".
std::string local_family_label(std::string_view file) {
  const std::string lower = platform::ascii_lower(file);
  for (const auto& hint : kLocalFamilyHints)
    if (contains(lower, hint.needle)) return std::string(hint.family);
  return std::string(kLocalFamilyFallback);
}

// "My_Model-7B.gguf" becomes "My Model 7B". The suffix loops run once each, in this order:
// "a.GGUF.gguf" ends as "a", but "a.gguf.GGUF" ends as "a.gguf". A mixed-case ending such as
// ".Gguf" stays.
std::string local_display_name(std::string_view file) {
  std::string_view name = last_path_component(file);
  while (name.ends_with(".gguf")) name.remove_suffix(5);
  while (name.ends_with(".GGUF")) name.remove_suffix(5);
  std::string out(name);
  std::replace(out.begin(), out.end(), '_', ' ');
  std::replace(out.begin(), out.end(), '-', ' ');
  return out;
}

void add_local_model_entries(const std::vector<LocalModelFile>& files, const std::vector<CapabilityHint>& hints,
                             const MachineFacts& machine, std::vector<CatalogViewModel>& entries,
                             std::vector<std::string>& families) {
  for (const auto& f : files) {
    const std::string lower = platform::ascii_lower(f.file);
    if (contains(lower, "mmproj")) continue;
    if (already_shown(entries, f.file)) continue;
    const std::string_view repository = trim_white_space(f.repository);
    const std::string base = model_base_name(f.file);
    // Without a repository there is no entry to look for, and an empty base name could equal that
    // of an unrelated file, so such files go straight to a local entry.
    if (!repository.empty() && !base.empty()) {
      if (CatalogViewModel* target = attach_target(entries, repository, base)) {
        attach(*target, f, hints, machine);
        continue;
      }
    }
    CatalogViewModel e = local_entry(f, hints, machine, lower);
    // New labels go at the end, so a list that came in sorted may not be sorted afterwards. The
    // search covers the whole list for the same reason.
    if (std::find(families.begin(), families.end(), e.family) == families.end()) families.push_back(e.family);
    entries.push_back(std::move(e));
  }
}

}  // namespace mvd
