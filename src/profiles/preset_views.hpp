// The plain list work of the preset commands: a preset's model label, the
// measured context hints of one preset, the row a seeding offers for the
// experts' placement, GPU ids as CUDA devices, and list removals and
// comparisons. Nothing here keeps state; inputs are only read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "profiles/preset_records.hpp"

namespace mvd {

// The file name without its last extension (".hidden" and ".." stay whole);
// the whole text when there is no file name or it is not UTF-8.
std::string model_label(std::string_view model_file);

// Model-file keys remembered for one answer: each costs a canonical path.
class ModelKeys {
 public:
  const std::string& of(const std::string& path);

 private:
  std::unordered_map<std::string, std::string> keys_;
};

// The row belongs to the preset's placement: certified, 512 tokens or more,
// a speed above 0, the same model and expert placement and, when no expert
// stays in RAM, the same GPU layers.
bool measure_row_matches_preset(const MeasureRow& row, const AgentPreset& preset, ModelKeys* keys = nullptr);
// The hint text's speed: exactly one decimal, whatever the locale.
std::string speed_text(double tok_s);

// The certified rows of this model and expert placement (and, without
// experts in RAM, these GPU layers), at 512 tokens or more with a speed,
// in row order. Labels: "32K · testé · 25.5 tok/s", with
// " · qualité à fenêtre pleine non validée" when no short answer came back.
std::vector<ContextHint> measured_hints(const AgentPreset& preset, const std::vector<MeasureRow>& rows,
                                        ModelKeys* keys = nullptr);

// Among `start` and the rows after it: the certified row of this model that
// keeps experts in RAM with the largest context, the last on a tie.
std::optional<MeasureRow> best_expert_offload_row(const std::vector<MeasureRow>& after, const MeasureRow& start,
                                                  std::string_view model_file);

// "nvidia-1" → "CUDA1" for every id; none when one id is not an NVIDIA one.
std::optional<std::vector<std::string>> cuda_device_list(const std::vector<std::string>& gpu_ids);

void remove_preset(std::vector<AgentPreset>& presets, std::string_view id);
void remove_string_from_list(std::vector<std::string>& list, std::string_view text);
// The first n entries equal one by one (both lists hold n).
bool string_lists_equal(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t n);

}  // namespace mvd
