// The preset store: agent-presets.json with its three backup generations
// (the JSON store's save, this store's own texts), the first presets made
// from the configured instances, new ids, and the two inputs the views
// read besides the presets: the offload measurement rows and the
// calibration records (the previous generation first).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/placement_store.hpp"
#include "models/calibration/calibration_records.hpp"
#include "profiles/preset_records.hpp"

namespace mvd {

inline constexpr std::string_view kTestedOptionNote = "Option testée. La qualité à fenêtre pleine n’est pas validée.";

// "preset-<ms>", with "-<k>" while the list already holds it.
std::string next_preset_id(const std::vector<AgentPreset>& presets,
                           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
AgentPreset preset_from_instance(const InstanceRecord& instance, std::string name, std::string tested_note,
                                 const std::vector<AgentPreset>& presets,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The name a user knows a model file by (the catalog's display name),
// from the model catalog, which sits above this library and installs it at
// start-up. Without it, or for a file it does not know, a first preset is
// named after its file.
using PresetModelNames = std::function<std::optional<std::string>(const std::string& model_file)>;
void install_preset_model_names(PresetModelNames names);

// The first presets from the configured instances, saved at `path`; an
// empty file, unsaved, when no instance is configured.
Result<PresetFile::Loaded> seed_presets(const std::filesystem::path& path);

// What the start says of the presets' file when it does not serve: one
// there that does not read is kept as it stands; with only its copies
// there, which one the next load takes. Nothing when it reads or when
// nothing is there.
std::optional<std::string> presets_notice();

// Never fail: a missing or bad file gives nothing.
std::vector<MeasureRow> load_measure_rows();
std::vector<CalibrationRecord> load_all_calibration_records();

}  // namespace mvd
