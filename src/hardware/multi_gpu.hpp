// The multi-GPU choice: when a model file may run split over the machine's
// two compatible CUDA GPUs, what the offer looks like, and what choosing
// "multi" or "single" does to the placement store (the model's two-GPU
// placement saved or removed, its planned instance brought in line). Also
// the GPU helpers that the runtime host, calibration and the benchmarks share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/gpu_inventory.hpp"
#include "hardware/placement_store.hpp"
#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct GpuOption {
  std::string id;
  std::string name;  // short_gpu_name of the device's name
  static constexpr auto json_fields() {
    return codec::record<GpuOption>("GpuOption", codec::field("id", &GpuOption::id),
                                    codec::field("name", &GpuOption::name));
  }
  friend bool operator==(const GpuOption&, const GpuOption&) = default;
};

// The answer of model_gpu_options and model_gpu_select.
struct GpuModeOptions {
  std::string mode;  // "multi" with a saved manual two-GPU placement, else "single"
  bool available = false;
  std::string backend = "cuda";
  std::vector<GpuOption> gpus;
  std::string single_action;
  std::string unavailable;
  static constexpr auto json_fields() {
    using O = GpuModeOptions;
    return codec::record<O>("GpuModeOptions", codec::field("mode", &O::mode), codec::field("available", &O::available),
                            codec::field("backend", &O::backend), codec::field("gpus", &O::gpus),
                            codec::field("single_action", &O::single_action),
                            codec::field("unavailable", &O::unavailable));
  }
  friend bool operator==(const GpuModeOptions&, const GpuModeOptions&) = default;
};

// The offer for one model file over these devices; reads the store.
GpuModeOptions gpu_options_for_model(std::string_view model_file, const std::vector<GpuDevice>& devices);
// "multi" saves the model's two-GPU placement over cuda_gpu_pair, "single"
// removes its placements; any other text (other letter cases included) and
// "multi" without a pair fail with "Configuration multi-GPU indisponible",
// writing nothing. Answers the new offer.
Result<GpuModeOptions> select_gpu_mode(std::string_view model_file, std::string_view mode,
                                       const std::vector<GpuDevice>& devices);
// Saves the new placement list and brings the model's one instance in line
// with it, in one edit of the store. Refused, writing nothing, when the store
// holds two or more instances of the model.
Result<void> commit_model_placements(std::string_view model_file, const std::vector<SavedPlacement>& placements);

// The two compatible CUDA NVIDIA GPUs (never an Intel one) in the order of
// their inventory numbers; absent with any other count.
std::optional<std::vector<GpuDevice>> cuda_gpu_pair(const std::vector<GpuDevice>& devices);
// The name trimmed, every leading "NVIDIA " then "GeForce " removed, trimmed again.
std::string short_gpu_name(std::string_view name);
bool is_intel_gpu(std::string_view vendor, std::string_view name);
// The decimal number after the id's last "-" (the whole id without one),
// 4294967295 when it is not one.
std::uint32_t gpu_id_number(std::string_view id);
// The short names of the GPUs that the model's saved two-GPU placement
// names, in its order: the first device with each id, ids without one left
// out. Empty without such a placement. Takes an inventory.
std::vector<std::string> saved_multi_gpu_devices(std::string_view model_file);
// "Échec de restauration du placement : " + the failure text.
std::string placement_restore_error(std::string_view failure);
// The devices' ids, in list order.
std::vector<std::string> gpu_entry_ids(const std::vector<GpuDevice>& devices);

}  // namespace mvd
