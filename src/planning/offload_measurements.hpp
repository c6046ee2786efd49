// offload-measurements.json: measured runs of local models under the
// offload profiles. Only read here, never written or repaired; any bad value
// anywhere makes the whole file count as holding no measurements.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd::planning {

struct OffloadMeasurement {
  std::string model_path;
  std::string profile;
  std::uint32_t gpu_layers = 0;
  std::uint32_t cpu_moe_layers = 0;
  bool cpu_moe_all = false;
  std::uint32_t context = 0;
  std::uint64_t prompt_tokens = 0;
  std::optional<double> tok_s;     // null reads as absent
  std::optional<double> prompt_s;  // null reads as absent
  float fill_ratio = 0;
  bool certified = false;
  std::string paging;
  std::string short_answer;
  std::string note;
  std::vector<std::string> gpus;
  std::optional<std::uint64_t> process_ram;
  std::optional<std::uint64_t> available_ram;
  friend bool operator==(const OffloadMeasurement&, const OffloadMeasurement&) = default;
  static constexpr auto json_fields() {
    using M = OffloadMeasurement;
    return codec::record<M>(
        "OffloadMeasurement", codec::defaulted("model_path", &M::model_path), codec::defaulted("profile", &M::profile),
        codec::defaulted("gpu_layers", &M::gpu_layers), codec::defaulted("cpu_moe_layers", &M::cpu_moe_layers),
        codec::defaulted("cpu_moe_all", &M::cpu_moe_all), codec::defaulted("context", &M::context),
        codec::defaulted("prompt_tokens", &M::prompt_tokens), codec::defaulted("tok_s", &M::tok_s),
        codec::defaulted("prompt_s", &M::prompt_s), codec::defaulted("fill_ratio", &M::fill_ratio),
        codec::defaulted("certified", &M::certified), codec::defaulted("paging", &M::paging),
        codec::defaulted("short_answer", &M::short_answer), codec::defaulted("note", &M::note),
        codec::defaulted("gpus", &M::gpus), codec::defaulted("process_ram", &M::process_ram),
        codec::defaulted("available_ram", &M::available_ram));
  }
};

struct OffloadMeasurementFile {
  std::vector<OffloadMeasurement> results;
  static constexpr auto json_fields() {
    using F = OffloadMeasurementFile;
    return codec::record<F>("OffloadMeasurementFile", codec::defaulted("results", &F::results));
  }
};

// The measurements of a file's text; none when the text does not read.
std::vector<OffloadMeasurement> parse_offload_measurements(std::string_view text);
// The data folder's offload-measurements.json (no override); none when the
// folder, the file or its JSON cannot be had.
std::vector<OffloadMeasurement> read_offload_measurements();

}  // namespace mvd::planning
