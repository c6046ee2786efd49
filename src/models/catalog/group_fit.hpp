// Several models loaded together: which usable GPU each goes to (or the
// processor when there is none), what each device holds in VRAM and RAM, and
// one verdict for the whole group with the margins of the single-file fit.
// Pure computation: nothing is stored and nothing fails.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/catalog/fit_verdicts.hpp"
#include "records/view_records.hpp"

namespace mvd {

// One distinct model of a profile.
struct PlannedModel {
  std::string model;  // display name
  std::string file;
  std::uint64_t bytes = 0;
  std::uint64_t companion_bytes = 0;
  float parameter_billion = 0;
  std::uint32_t declared_context = 0;
  float active_billion = 0;  // 0: every parameter is active
  friend bool operator==(const PlannedModel&, const PlannedModel&) = default;
};

// bytes + companion bytes + the load overhead, saturating.
std::uint64_t planned_model_need(const PlannedModel& model);

// One device of a placement; the processor has an empty id and 0 VRAM.
struct GpuPlacement {
  std::string gpu_id;
  std::string gpu_name;
  std::vector<PlannedModel> models;  // in assignment order
  std::uint64_t vram_bytes = 0;
  friend bool operator==(const GpuPlacement&, const GpuPlacement&) = default;
};

struct FitEstimate {
  std::string fit;
  std::uint64_t ram_bytes = 0;
  std::uint64_t vram_bytes = 0;
  friend bool operator==(const FitEstimate&, const FitEstimate&) = default;
};

using PlacementRow = CatalogViewPlacement;

// The id of the single GPU that stands in for a vendor's VRAM when the
// machine lists no GPU.
inline constexpr std::string_view kVendorOnlyGpuId = "gpu-0";

FitEstimate estimate_device_group(const std::vector<PlannedModel>& models, std::uint32_t context,
                                  std::uint64_t vram_budget, const MachineFacts& machine);
std::vector<GpuPlacement> place_models_on_gpus(const std::vector<PlannedModel>& models, const MachineFacts& machine);
FitEstimate estimate_group_fit(const std::vector<PlannedModel>& models, std::uint32_t context,
                               const MachineFacts& machine);
// One row per model, each carrying its whole device's verdict.
std::vector<PlacementRow> placement_rows(const std::vector<GpuPlacement>& placements, std::uint32_t context,
                                         const MachineFacts& machine);

}  // namespace mvd
