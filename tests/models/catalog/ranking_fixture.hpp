// Small machines, catalog models and role choices for the tests of the
// role picks, the group fit and the profiles (GiB = 2^30).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/catalog/fit_verdicts.hpp"

namespace mvd::test {

inline constexpr std::uint64_t kMiB = 1048576;
inline constexpr std::uint64_t kGiB = 1073741824;

inline MachineFacts ranking_machine(std::string label, std::uint64_t total, std::uint64_t available,
                                    std::uint64_t pagefile, std::vector<GpuFact> gpus = {},
                                    std::uint64_t vendor_vram = 0) {
  MachineFacts m;
  m.gpu_vendor_label = std::move(label);
  m.total_ram_bytes = total;
  m.available_ram_bytes = available;
  m.pagefile_bytes = pagefile;
  m.largest_usable_vram_bytes = vendor_vram;
  for (const auto& g : gpus)
    if (g.usable && g.vram_bytes > m.largest_usable_vram_bytes) m.largest_usable_vram_bytes = g.vram_bytes;
  m.gpus = std::move(gpus);
  return m;
}

inline GpuFact usable_gpu(std::string id, std::uint64_t vram) {
  return {id, "card " + id, "nvidia", vram, true};
}

// "nvidia", 16 GiB total, 12 available, 4 of page file, "g24" and "g12".
inline MachineFacts machine_n2() {
  return ranking_machine("nvidia", 16 * kGiB, 12 * kGiB, 4 * kGiB,
                         {usable_gpu("g24", 24 * kGiB), usable_gpu("g12", 12 * kGiB)});
}
// The processor alone: 16 GiB total, 12 available, 4 of page file.
inline MachineFacts machine_cpu() { return ranking_machine("cpu", 16 * kGiB, 12 * kGiB, 4 * kGiB); }

// One catalog model with one variant per size given.
inline CatalogModel catalog_model(std::string id, std::vector<std::string> roles, float billions,
                                  std::vector<std::uint64_t> variant_bytes, std::uint32_t declared = 32768) {
  CatalogModel m;
  m.catalog_id = id;
  m.family = "Test";
  m.display_name = "Model " + id;
  m.description_key = "catalog.desc." + id;
  m.repository = "org/" + id + "-GGUF";
  m.parameter_billion = billions;
  m.declared_context = declared;
  m.candidate_roles = std::move(roles);
  std::uint32_t preference = 100;
  for (const auto bytes : variant_bytes)
    m.files.push_back({id + "-" + std::to_string(bytes) + ".gguf", "Q4_K_M", bytes, preference--});
  return m;
}

inline InstalledFile installed_variant(const CatalogModel& m, std::size_t variant = 0) {
  return {m.files[variant].file, "/store/" + m.repository + "/" + m.files[variant].file, m.repository};
}

// A role choice as the ranking makes it, without the ranking.
inline RoleChoice role_choice(std::string name, std::string repository, std::string file, std::uint64_t bytes,
                              float billions = 7, std::uint32_t declared = 32768, std::string companion = "",
                              std::uint64_t companion_bytes = 0) {
  RoleChoice r;
  r.catalog_id = name;
  r.display_name = name;
  r.repository = std::move(repository);
  r.file = std::move(file);
  r.quant = "Q4_K_M";
  r.bytes = bytes;
  r.parameter_billion = billions;
  r.declared_context = declared;
  r.companion_file = std::move(companion);
  r.companion_bytes = companion_bytes;
  r.fit = "recommended";
  r.context_auto = 8192;
  return r;
}

inline std::optional<std::string> choice_id(const std::optional<RoleChoice>& r) {
  if (!r) return std::nullopt;
  return r->catalog_id;
}

}  // namespace mvd::test
