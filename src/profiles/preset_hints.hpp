// The context sizes known to run with a preset's exact placement: measured
// rows of offload-measurements.json and calibration tiers whose recorded
// launch arguments are those the preset stands for, one hint per size, the
// fastest large one marked recommended. Also the small size rules the
// preset switch and the role placement use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "models/calibration/calibration_records.hpp"
#include "profiles/preset_records.hpp"
#include "profiles/preset_views.hpp"

namespace mvd {

// What one answer computes once: model-file keys, and fingerprints by key,
// only for a model that some calibration record names.
struct HintCache {
  ModelKeys keys;
  std::map<std::string, CalibrationFingerprint> fingerprints;
};

std::vector<ContextHint> preset_context_hints(const AgentPreset& preset, const std::vector<MeasureRow>& rows,
                                              const std::vector<CalibrationRecord>& records,
                                              HintCache* cache = nullptr);

// One view per preset, in order, with its hints; the rows and records are
// shared by all presets, each model's fingerprint computed at most once.
std::vector<PresetView> build_preset_views(const std::vector<AgentPreset>& presets, std::string_view active_id,
                                           const std::vector<MeasureRow>& rows,
                                           const std::vector<CalibrationRecord>& records,
                                           HintCache* cache = nullptr);

// The token after the first token equal to `flag`; none when absent or last.
std::optional<std::string> arg_value(std::string_view args, std::string_view flag);
// "--n-gpu-layers", else "--gpu-layers".
std::optional<std::string> gpu_layers_arg(std::string_view args);

// The hints' sizes and those of this model's fully matching calibration
// tiers that ran, ascending, without repeats.
std::vector<std::uint32_t> known_context_sizes(std::string_view model_file, const std::vector<ContextHint>& hints);
bool context_is_unmatched(std::uint32_t size, const std::vector<std::uint32_t>& sizes);
// The requested size above 511; else the agent's instance's, else this
// model's instance's, else the request.
std::uint32_t agent_context_for_model(const std::vector<InstanceRecord>& instances, std::string_view model_file,
                                      std::uint32_t requested);

}  // namespace mvd
