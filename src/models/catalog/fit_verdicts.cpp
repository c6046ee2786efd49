/*
 * Estimates whether one model file fits this machine's memory and picks the variant and context to
 * offer. judge_fit turns file size, context and machine facts into a verdict;
 * best_context_for_variant repeats it over growing contexts, and choose_variant repeats that over
 * a model's files. rank_model_for_role runs the whole chain and copies the outcome into one
 * record. Memory sums saturate, so a huge size does not wrap into a small one. The pointers and
 * references handed out point into the caller's model and installed list, which must outlive them.
 */
#include "models/catalog/fit_verdicts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "models/storage/store_listing.hpp"
#include "platform/ascii_text.hpp"

namespace mvd {

namespace {

using K = FitConstants;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

bool has_gpu_vendor(const MachineFacts& machine) {
  return machine.gpu_vendor_label == "nvidia" || machine.gpu_vendor_label == "amd";
}

std::uint32_t kv_mib_per_1024(float p) {
  // Limits are inclusive: 4.0 takes 16 MiB and 4.1 takes 40.
  for (std::size_t i = 0; i < K::kv_size_limits.size(); ++i)
    if (p <= K::kv_size_limits[i]) return K::kv_mib_per_1024[i];  // false for NaN
  return K::kv_mib_per_1024.back();
}

// A model that declares 1 to 8191 tokens never passes, because its declared context is then the
// only candidate.
bool recommended_from_8192(const CatalogVariant& v, const CatalogModel& model, const MachineFacts& machine) {
  const auto best =
      best_context_for_variant(v.bytes, model.parameter_billion, model.declared_context, machine, model.active_billion);
  return best.fit == kFitRecommended && best.context >= K::smallest_recommended_context;
}

}  // namespace

int verdict_severity(std::string_view verdict) {
  if (verdict == kFitLimited) return 1;
  if (verdict == kFitPagefile) return 2;
  if (verdict == kFitVerySlow) return 3;
  if (verdict == kFitNotRecommended) return 4;
  return 0;
}

std::uint64_t context_memory_bytes(std::uint32_t context, float parameter_billion) {
  // 8192 tokens for a 7-billion model cost 8 * 40 = 320 MiB; contexts below 1024 are charged as
  // 1024.
  const std::uint32_t c = std::max(context, K::smallest_costed_context);
  const float bytes = static_cast<float>(c) / 1024.0f * static_cast<float>(kv_mib_per_1024(parameter_billion)) *
                      static_cast<float>(K::kMiB);
  // 2^64 as a float; anything at or beyond it does not convert.
  if (!(bytes < 18446744073709551616.0f)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

std::uint64_t active_weight_bytes(std::uint64_t bytes, float parameter_billion, float active_billion) {
  // Written so that a NaN count also falls back to the whole file. 18 GB with 3 of 30 billion
  // parameters active gives 1.8 GB, which is under the processor limit.
  if (!(active_billion > 0) || !(parameter_billion > active_billion)) return bytes;
  return static_cast<std::uint64_t>(static_cast<double>(bytes) * static_cast<double>(active_billion) /
                                    static_cast<double>(parameter_billion));
}

bool answers_slowly_on_processor(std::uint64_t bytes, float parameter_billion, float active_billion) {
  return active_weight_bytes(bytes, parameter_billion, active_billion) > K::largest_cpu_active_bytes;
}

std::string_view judge_fit(std::uint64_t bytes, float parameter_billion, std::uint32_t context,
                           const MachineFacts& machine, float active_billion) {
  const std::uint64_t kv = context_memory_bytes(context, parameter_billion);
  const bool vendor = has_gpu_vendor(machine);
  // The GPU must hold the file plus 1,280 MiB; then only the context counts against RAM. For a
  // 4,096 MiB file of 7 billion parameters at 8192 tokens, the need is 320 MiB with at least 5,376
  // MiB of VRAM, and 4,096 + 768 + 320 = 5,184 MiB without.
  const bool on_gpu = vendor && machine.largest_usable_vram_bytes >= sat_add(bytes, K::vram_beyond_file);
  const std::uint64_t need = on_gpu ? kv : sat_add(sat_add(bytes, K::load_overhead), kv);
  const std::uint64_t with_headroom = sat_add(need, K::headroom);
  if (machine.available_ram_bytes >= with_headroom)
    return vendor || !answers_slowly_on_processor(bytes, parameter_billion, active_billion) ? kFitRecommended
                                                                                             : kFitVerySlow;
  if (machine.total_ram_bytes >= with_headroom) return kFitLimited;
  // The headroom is left out here: a need that RAM and pagefile together can just hold is still
  // "pagefile".
  if (need > sat_add(machine.total_ram_bytes, machine.pagefile_bytes)) return kFitNotRecommended;
  return kFitPagefile;
}

ContextFit best_context_for_variant(std::uint64_t bytes, float parameter_billion, std::uint32_t declared_context,
                                    const MachineFacts& machine, float active_billion) {
  const std::uint32_t declared = declared_context == 0 ? K::context_for_declared_zero : declared_context;
  // A declared 40960 leaves 8192, 16384 and 32768 to try; a declared 4096 is below the smallest
  // candidate and is tried itself.
  std::vector<std::uint32_t> candidates;
  for (const auto c : K::context_candidates)
    if (c <= declared) candidates.push_back(c);
  if (candidates.empty()) candidates.push_back(declared);
  const auto first = judge_fit(bytes, parameter_billion, candidates.front(), machine, active_billion);
  // Context memory does not shrink as the context grows, so a larger candidate cannot do better
  // than the smallest.
  if (first != kFitRecommended) return {candidates.front(), first};
  std::uint32_t best = candidates.front();
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    if (judge_fit(bytes, parameter_billion, candidates[i], machine, active_billion) != kFitRecommended) break;
    best = candidates[i];
  }
  return {best, kFitRecommended};
}

const CatalogVariant& choose_variant(const CatalogModel& model, const MachineFacts& machine,
                                     const std::vector<InstalledFile>& installed, bool prefer_installed,
                                     std::optional<std::uint64_t> size_cap) {
  std::vector<const CatalogVariant*> sorted;
  for (const auto& v : model.files)
    if (!size_cap || v.bytes <= *size_cap) sorted.push_back(&v);
  // When the cap rules out every file, the model's first file is returned regardless of the cap.
  if (sorted.empty()) return model.files.front();
  std::stable_sort(sorted.begin(), sorted.end(), [](const CatalogVariant* a, const CatalogVariant* b) {
    if (a->preference != b->preference) return a->preference > b->preference;
    return a->bytes < b->bytes;
  });
  // An installed file wins over a more preferred one only when it is itself recommended at 8192
  // tokens or more.
  if (prefer_installed && !installed.empty())
    for (const auto* v : sorted)
      if (installed_file_for(model.repository, v->file, installed) && recommended_from_8192(*v, model, machine))
        return *v;
  for (const auto* v : sorted)
    if (recommended_from_8192(*v, model, machine)) return *v;
  for (const auto* v : sorted)
    if (best_context_for_variant(v->bytes, model.parameter_billion, model.declared_context, machine,
                                 model.active_billion)
            .fit == kFitLimited)
      return *v;
  // Walks back from the least preferred file, larger ones first among equals, and takes the first
  // that RAM and pagefile can still carry at 8192 tokens.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
    if (judge_fit((*it)->bytes, model.parameter_billion, K::context_for_declared_zero, machine,
                  model.active_billion) != kFitNotRecommended)
      return **it;
  // Nothing fits at all, so the fewest bytes decide, whatever the preference.
  const CatalogVariant* smallest = sorted.front();
  for (const auto* v : sorted)
    if (v->bytes < smallest->bytes) smallest = v;
  return *smallest;
}

const InstalledFile* installed_file_for(std::string_view repository, std::string_view file,
                                        const std::vector<InstalledFile>& installed) {
  const auto own_repository = [](std::string_view r) { return !r.empty() && !platform::ascii_iequal(r, "local"); };
  const InstalledFile* unsourced = nullptr;
  for (const auto& f : installed) {
    if (!platform::ascii_iequal(f.name, file)) continue;
    // A file without a repository is only remembered, since an exact repository match may still
    // follow. "local" counts as no repository.
    if (!own_repository(f.repository)) {
      if (unsourced == nullptr) unsourced = &f;
    } else if (own_repository(repository) && platform::ascii_iequal(f.repository, repository)) {
      return &f;
    }
  }
  return unsourced;
}

bool companion_installed(const CatalogModel& model, const std::vector<InstalledFile>& installed) {
  return !model.companion || companion_installed(model.repository, model.companion->file, installed);
}

bool companion_installed(std::string_view repository, std::string_view companion_file,
                         const std::vector<InstalledFile>& installed) {
  return std::any_of(installed.begin(), installed.end(), [&](const InstalledFile& f) {
    return models::same_repository_file(repository, companion_file, f.repository, f.name);
  });
}

RoleChoice rank_model_for_role(const CatalogModel& model, const MachineFacts& machine,
                               const std::vector<InstalledFile>& installed, bool prefer_installed,
                               std::optional<std::uint64_t> size_cap) {
  const CatalogVariant& variant = choose_variant(model, machine, installed, prefer_installed, size_cap);
  const InstalledFile* match = installed_file_for(model.repository, variant.file, installed);
  // Judged afresh, because choose_variant returns only the file, not the verdict or context that
  // picked it.
  const auto best = best_context_for_variant(variant.bytes, model.parameter_billion, model.declared_context, machine,
                                             model.active_billion);
  RoleChoice r;
  r.catalog_id = model.catalog_id;
  r.display_name = model.display_name;
  r.repository = model.repository;
  r.file = variant.file;
  r.quant = variant.quant;
  r.bytes = variant.bytes;
  r.parameter_billion = model.parameter_billion;
  r.declared_context = model.declared_context;
  r.active_billion = model.active_billion;
  if (model.companion) {
    r.companion_file = model.companion->file;
    r.companion_bytes = model.companion->bytes;
  }
  // A model counts as installed only with its companion, yet the path is filled in as soon as the
  // main file is found.
  r.installed = match != nullptr && companion_installed(model, installed);
  r.installed_path = match ? match->path : std::string();
  r.fit = std::string(best.fit);
  r.context_auto = best.context;
  r.candidate_roles = std::vector<std::string>(model.candidate_roles.begin(), model.candidate_roles.end());
  return r;
}

}  // namespace mvd
