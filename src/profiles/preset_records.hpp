// Placement presets: how one model file is placed on this machine (back
// end, GPUs and their split, layers on the GPU, weights and experts in RAM),
// the preset file agent-presets.json, the views the preset commands answer,
// the context sizes suggested for a preset, and the offload measurements as
// the presets read them. Declared once with the codec kit: objects and
// positional arrays read alike, unknown keys skipped, a repeated key refused.
// The file form is the codec kit's indented writer (codec::to_pretty).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "records/codec/codec.hpp"

namespace mvd {

struct AgentPreset {
  std::string id;
  std::string name;
  std::string model_file;
  std::string runtime_id;
  std::string backend;
  std::string gpu_mode;
  std::vector<std::string> gpu_ids;
  std::string split_mode;
  std::vector<std::uint32_t> tensor_split;
  std::uint32_t gpu_layers = 0;
  std::string cpu_weights;
  std::uint32_t cpu_moe_layers = 0;
  bool cpu_moe_all = false;
  std::string tested_note;
  friend bool operator==(const AgentPreset&, const AgentPreset&) = default;
  static constexpr auto json_fields() {
    using S = AgentPreset;
    return codec::record<S>(
        "AgentPreset", codec::field("id", &S::id), codec::field("name", &S::name),
        codec::defaulted("model_file", &S::model_file), codec::defaulted("runtime_id", &S::runtime_id),
        codec::defaulted("backend", &S::backend), codec::defaulted("gpu_mode", &S::gpu_mode),
        codec::defaulted("gpu_ids", &S::gpu_ids), codec::defaulted("split_mode", &S::split_mode),
        codec::defaulted("tensor_split", &S::tensor_split), codec::defaulted("gpu_layers", &S::gpu_layers),
        codec::defaulted("cpu_weights", &S::cpu_weights), codec::defaulted("cpu_moe_layers", &S::cpu_moe_layers),
        codec::defaulted("cpu_moe_all", &S::cpu_moe_all), codec::defaulted("tested_note", &S::tested_note));
  }
};

struct PresetFile {
  std::string active_id;
  std::vector<AgentPreset> presets;

  // agent-presets.json in the data folder, seeded from the configured
  // instances when it is missing (see preset_store).
  struct Loaded;
  static Result<Loaded> load();
  static Result<void> save(const std::filesystem::path& path, const PresetFile& file);

  friend bool operator==(const PresetFile&, const PresetFile&) = default;
  static constexpr auto json_fields() {
    using S = PresetFile;
    return codec::record<S>("PresetFile", codec::defaulted("active_id", &S::active_id),
                            codec::defaulted("presets", &S::presets));
  }
};

// One context size suggested for a preset; written only.
struct ContextHint {
  std::uint32_t tokens = 0;
  double tok_s = 0;  // not finite is written as null
  bool quality_validated = false;
  std::string label;
  static constexpr auto json_fields() {
    using S = ContextHint;
    return codec::record<S>("ContextHint", codec::field("tokens", &S::tokens), codec::field("tok_s", &S::tok_s),
                            codec::field("quality_validated", &S::quality_validated),
                            codec::field("label", &S::label));
  }
};

// One preset as the preset commands answer it; written only.
struct PresetView {
  std::string id;
  std::string name;
  std::string model_file;
  std::string model_label;
  bool selected = false;
  std::string tested_note;
  std::string backend;
  std::string gpu_mode;
  std::vector<std::string> gpu_ids;
  std::string split_mode;
  std::vector<std::uint32_t> tensor_split;
  std::uint32_t gpu_layers = 0;
  std::string cpu_weights;
  std::uint32_t cpu_moe_layers = 0;
  bool cpu_moe_all = false;
  std::vector<ContextHint> hints;
  static constexpr auto json_fields() {
    using S = PresetView;
    return codec::record<S>(
        "PresetView", codec::field("id", &S::id), codec::field("name", &S::name),
        codec::field("model_file", &S::model_file), codec::field("model_label", &S::model_label),
        codec::field("selected", &S::selected), codec::field("tested_note", &S::tested_note),
        codec::field("backend", &S::backend), codec::field("gpu_mode", &S::gpu_mode),
        codec::field("gpu_ids", &S::gpu_ids), codec::field("split_mode", &S::split_mode),
        codec::field("tensor_split", &S::tensor_split), codec::field("gpu_layers", &S::gpu_layers),
        codec::field("cpu_weights", &S::cpu_weights), codec::field("cpu_moe_layers", &S::cpu_moe_layers),
        codec::field("cpu_moe_all", &S::cpu_moe_all), codec::field("hints", &S::hints));
  }
};

// A row of offload-measurements.json as the presets read it.
struct MeasureRow {
  std::string model_path;
  std::uint32_t gpu_layers = 0;
  std::uint32_t cpu_moe_layers = 0;
  bool cpu_moe_all = false;
  std::uint32_t context = 0;
  std::optional<double> tok_s;  // null reads as none
  bool certified = false;
  std::string short_answer;
  friend bool operator==(const MeasureRow&, const MeasureRow&) = default;
  static constexpr auto json_fields() {
    using S = MeasureRow;
    return codec::record<S>(
        "MeasureRow", codec::defaulted("model_path", &S::model_path), codec::defaulted("gpu_layers", &S::gpu_layers),
        codec::defaulted("cpu_moe_layers", &S::cpu_moe_layers), codec::defaulted("cpu_moe_all", &S::cpu_moe_all),
        codec::defaulted("context", &S::context), codec::defaulted("tok_s", &S::tok_s),
        codec::defaulted("certified", &S::certified), codec::defaulted("short_answer", &S::short_answer));
  }
};

struct PresetFile::Loaded {
  std::filesystem::path path;
  PresetFile file;
};

struct MeasureFile {
  std::vector<MeasureRow> results;
  static constexpr auto json_fields() {
    using S = MeasureFile;
    return codec::record<S>("MeasureFile", codec::defaulted("results", &S::results));
  }
};

}  // namespace mvd
