/*
 * Tells which measured rows belong to a preset, turns those rows into context hints, and does
 * small list work for the preset commands. Model files are compared by the key from
 * model_file_key, not by path text; a ModelKeys shared across a loop computes each path's key
 * once. measured_hints relies on measure_row_matches_preset having refused rows without a speed,
 * so it reads tok_s unchecked.
 */
#include "profiles/preset_views.hpp"
#include "records/french_figures.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "hardware/placement_store.hpp"
#include "platform/utf8.hpp"
#include "records/context_label.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

// Either field is enough: cpu_moe_all counts even when cpu_moe_layers is 0.
bool keeps_experts_in_ram(const MeasureRow& r) { return r.cpu_moe_layers > 0 || r.cpu_moe_all; }

}  // namespace

std::string speed_text(double v) { return decimal_comma(v, 1); }

// The reference stays valid when later insertions rehash the map, so two results can be held in
// one expression.
const std::string& ModelKeys::of(const std::string& path) {
  auto it = keys_.find(path);
  if (it == keys_.end()) it = keys_.emplace(path, model_file_key(path)).first;
  return it->second;
}

bool measure_row_matches_preset(const MeasureRow& r, const AgentPreset& preset, ModelKeys* keys) {
  // Written as !(x > 0) so that a NaN speed is refused too.
  if (!r.certified || r.context < 512 || !r.tok_s || !(*r.tok_s > 0)) return false;
  if (r.cpu_moe_layers != preset.cpu_moe_layers || r.cpu_moe_all != preset.cpu_moe_all) return false;
  // With experts in RAM the GPU layer count is ignored: a row with 20 layers matches a preset with
  // 99 if the expert fields agree.
  if (!keeps_experts_in_ram(r) && r.gpu_layers != preset.gpu_layers) return false;
  ModelKeys own;
  ModelKeys& k = keys ? *keys : own;
  return k.of(r.model_path) == k.of(preset.model_file);
}

std::string model_label(std::string_view model_file) {
  const std::string text(model_file);
  const std::filesystem::path name = std::filesystem::path(text).filename();
  // "/models/a.Q4.gguf" gives "a.Q4"; "/models/" has no file name and comes back whole.
  if (name.empty() || !platform::is_valid_utf8(name.native())) return text;
  return name.stem().string();
}

std::vector<ContextHint> measured_hints(const AgentPreset& preset, const std::vector<MeasureRow>& rows,
                                        ModelKeys* keys) {
  ModelKeys own;
  std::vector<ContextHint> hints;
  for (const auto& r : rows) {
    if (!measure_row_matches_preset(r, preset, keys ? keys : &own)) continue;
    ContextHint h;
    h.tokens = r.context;
    h.tok_s = *r.tok_s;
    // An answer made only of white space counts as none.
    h.quality_validated = !trim_white_space(r.short_answer).empty();
    h.label = context_size_label(r.context) + " · testé · " + speed_text(*r.tok_s) + " tok/s";
    if (!h.quality_validated) h.label += " · qualité à fenêtre pleine non validée";
    hints.push_back(std::move(h));
  }
  return hints;
}

std::optional<MeasureRow> best_expert_offload_row(const std::vector<MeasureRow>& after, const MeasureRow& start,
                                                  std::string_view model_file) {
  const std::string key = model_file_key(model_file);
  std::optional<MeasureRow> best;
  auto consider = [&](const MeasureRow& r) {
    if (!r.certified || !keeps_experts_in_ram(r) || model_file_key(r.model_path) != key) return;
    if (!best || r.context >= best->context) best = r;
  };
  // The starting row passes the same tests as the others, so it can be refused, and the result is
  // empty when no row qualifies.
  consider(start);
  for (const auto& r : after) consider(r);
  return best;
}

std::optional<std::vector<std::string>> cuda_device_list(const std::vector<std::string>& gpu_ids) {
  std::vector<std::string> devices;
  for (const auto& id : gpu_ids) {
    // One foreign id voids the whole list, while an empty input gives an empty list, not nullopt.
    if (!id.starts_with("nvidia-")) return std::nullopt;
    devices.push_back("CUDA" + id.substr(7));
  }
  return devices;
}

void remove_preset(std::vector<AgentPreset>& presets, std::string_view id) {
  std::erase_if(presets, [&](const AgentPreset& p) { return p.id == id; });
}

void remove_string_from_list(std::vector<std::string>& list, std::string_view text) {
  std::erase_if(list, [&](const std::string& s) { return s == text; });
}

bool string_lists_equal(const std::vector<std::string>& a, const std::vector<std::string>& b, std::size_t n) {
  // Must precede the iterator arithmetic, which would run past the end of a shorter list; n = 0 is
  // always equal.
  if (a.size() < n || b.size() < n) return false;
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n), b.begin());
}

}  // namespace mvd
