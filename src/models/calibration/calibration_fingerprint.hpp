// mvd_models_calibration (src/models/calibration/): calibration records and
// the fingerprint of a model file on this machine. Calls mvd_runtime,
// mvd_hardware, mvd_models_gguf, mvd_app, records and mvd_platform; the
// launcher reaches it through the lookup installed at start-up.
//
// The fingerprint of a model file as things stand now (file digest, runtime
// build and executable, GPUs, memory, placement and instance settings), and
// the calibrated context that a stored record allows. A record applies only
// while a freshly computed fingerprint matches its own, so any change of
// these inputs (a touched runtime executable, another GPU, a new placement)
// ends the use of older measurements.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "models/calibration/calibration_records.hpp"
#include "hardware/gpu_use.hpp"

namespace mvd {

inline constexpr std::string_view kRuntimeBuildTag = "b10793";
inline constexpr std::string_view kForbiddenWeightsSuffix = "|gpu-weights:3|prompt-cache:1024-v1";

struct FingerprintPlacement {
  std::string backend;
  std::vector<std::string> gpus;
  std::uint64_t vram_bytes = 0;
  friend bool operator==(const FingerprintPlacement&, const FingerprintPlacement&) = default;
};

// The back end, GPUs and GPU memory by the first rule that applies: a "cpu"
// instance; an instance's selected GPUs; the automatic placement row; all
// compatible GPUs; the saved placement.
FingerprintPlacement fingerprint_placement(const std::vector<GpuDevice>& inventory,
                                           const std::vector<GpuAssignmentRow>& rows,
                                           const std::optional<SavedPlacement>& saved,
                                           const std::optional<InstanceRecord>& instance);
// The placement key, "|", the instance's key and, when it forbids processor
// weights, the suffix.
std::string fingerprint_split(const std::optional<SavedPlacement>& saved,
                              const std::optional<InstanceRecord>& instance);
// The first known quantisation mark in the file name (any case), upper-cased;
// "" when none.
std::string quant_label(std::string_view model_path);
// "b10793|" and the identity of the managed runtime's executable for the
// fingerprint back end ("nvidia", "vulkan", "cpu"), or "b10793|unavailable".
std::string runtime_version_for_backend(std::string_view backend);

// Never fails: an input that cannot be read gives its fallback.
CalibrationFingerprint calibration_fingerprint(std::string_view model_path);

// What a fingerprint reads of the machine rather than of the file, read once
// when many files are fingerprinted in one go; the runtime stamps are taken
// on first use, one per back end.
struct FingerprintMachine {
  std::vector<GpuDevice> gpus;
  std::uint64_t total_ram_bytes = 0;
  std::uint64_t available_ram_bytes = 0;
  std::vector<SavedPlacement> placements;
  std::vector<InstanceRecord> instances;
  std::map<std::string, std::string, std::less<>> runtime_versions;
};
FingerprintMachine read_fingerprint_machine();
// The same fingerprint as above over a machine read beforehand.
CalibrationFingerprint calibration_fingerprint(std::string_view model_path, FingerprintMachine& machine);

// The launcher's lookup: the first stored record of the same model file
// whose fingerprint matches now, and its largest recommended tier within
// the declared context.
std::optional<std::uint32_t> calibrated_context_for_model(std::string_view model_file,
                                                          std::optional<std::uint32_t> declared);
// Puts that lookup in the launcher's neighbours.
void install_calibration_lookup();

}  // namespace mvd
