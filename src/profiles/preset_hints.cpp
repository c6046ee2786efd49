/*
 * Finds the context sizes with a known speed for a preset and labels them for display.
 * preset_context_hints starts from the measured rows, lays over them the calibration tiers whose
 * fingerprint and launch arguments fit the preset, then marks one size as recommended.
 * build_preset_views runs it over the whole list with one HintCache, so that presets on the same
 * model share its key and fingerprint. The last functions apply looser rules: they list the sizes
 * known for a model and choose the context an agent should keep.
 */
#include "profiles/preset_hints.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "models/calibration/calibration_fingerprint.hpp"
#include "profiles/preset_views.hpp"
#include "records/context_label.hpp"

namespace mvd {
namespace {

// Also a search key: the recommended label is made by finding this exact text in a hint's label
// and replacing it, so both uses must stay the same.
constexpr std::string_view kTested = " · testé · ";
constexpr std::string_view kRecommended = " · recommandé · ";
constexpr std::string_view kUnvalidated = " · qualité à fenêtre pleine non validée";

// The pieces are views into `text`, which must outlive them. Quotes mean nothing here: a value
// with a space in it is cut in two.
std::vector<std::string_view> tokens_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto start = text.find_first_not_of(" \t\r\n\f\v", at);
    if (start == std::string_view::npos) break;
    const auto end = text.find_first_of(" \t\r\n\f\v", start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    at = end == std::string_view::npos ? text.size() : end;
  }
  return out;
}

// An unsigned 32-bit decimal, an optional leading "+" and no other sign.
std::optional<std::uint32_t> read_u32(std::string_view t) {
  // "+8" gives 8; "-8", "+-8", "8x", an empty text and 4294967296, which overflows, give none.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() < '0' || t.front() > '9') return std::nullopt;
  std::uint32_t v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// True for an empty list, which is why effective_backend tests for emptiness first.
bool all_nvidia(const std::vector<std::string>& ids) {
  return std::all_of(ids.begin(), ids.end(), [](const std::string& id) { return id.starts_with("nvidia-"); });
}

// "cuda" is treated as "nvidia". A preset with no back end passes for "nvidia" only if it names
// GPUs, all of them NVIDIA, and the record is an NVIDIA one; otherwise its own text must equal the
// record's.
std::string effective_backend(const AgentPreset& p, const CalibrationFingerprint& fp) {
  if (p.backend == "cuda") return "nvidia";
  if (p.backend.empty() && !p.gpu_ids.empty() && all_nvidia(p.gpu_ids) && fp.backend == "nvidia") return "nvidia";
  return p.backend;
}

// runtime_id | gpu_mode | cpu_weights | layers | (any) | moe:N | all:B, from
// the first field equal to the runtime.
bool split_key_matches(const AgentPreset& p, std::string_view split) {
  // Empty fields are kept, since the fields are later read by position: "a||b" gives three.
  std::vector<std::string_view> fields;
  for (std::size_t at = 0;;) {
    const auto bar = split.find('|', at);
    fields.push_back(split.substr(at, bar == std::string_view::npos ? std::string_view::npos : bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  const auto first = std::find(fields.begin(), fields.end(), std::string_view(p.runtime_id));
  // The comparison reads up to f[6], so seven fields are needed counting from the runtime.
  if (first == fields.end() || fields.end() - first < 7) return false;
  const auto* f = &*first;
  // For runtime "rt", mode and weights "auto", 40 layers and no expert offload,
  // "rt|auto|auto|40|x|moe:0|all:false" matches, whatever stands in place of x.
  return f[1] == p.gpu_mode && f[2] == p.cpu_weights && read_u32(f[3]) == p.gpu_layers &&
         f[5] == "moe:" + std::to_string(p.cpu_moe_layers) && f[6] == std::string("all:") + (p.cpu_moe_all ? "true" : "false");
}

// The record's model is the preset's (the caller checked the keys).
bool placement_matches(const AgentPreset& p, const CalibrationRecord& record, const TierSummary& tier) {
  const CalibrationFingerprint& fp = record.fingerprint;
  if (fp.runtime_id != p.runtime_id) return false;
  const std::string backend = effective_backend(p, fp);
  if (fp.backend != backend) return false;
  if (!split_key_matches(p, fp.split)) return false;
  const std::string& args = tier.placement;
  const bool forbidden = p.cpu_weights == "forbidden";
  const auto layers = gpu_layers_arg(args);
  // With CPU weights forbidden the run must have used 999 layers, whatever count the preset holds;
  // the split key above was still compared with the preset's own count.
  if (!layers || read_u32(*layers) != (forbidden ? 999u : p.gpu_layers)) return false;
  const auto device = arg_value(args, "--device");
  if (forbidden) {
    if (arg_value(args, "--fit") != "off" || !device) return false;
    // With "--device CUDA0,CUDA1" the override has to be "token_embd.weight=CUDA0".
    const std::string first_device = device->substr(0, device->find(','));
    if (arg_value(args, "--override-tensor") != "token_embd.weight=" + first_device) return false;
  }
  if (backend == "nvidia" && !p.gpu_ids.empty()) {
    const auto cuda = cuda_device_list(p.gpu_ids);
    if (!cuda) return false;
    if (device != joined(*cuda)) {
      // A preset with one GPU also accepts a run on "CUDA0", provided the record lists that very
      // GPU.
      const bool single = p.gpu_ids.size() == 1 && fp.gpus == p.gpu_ids && device == "CUDA0";
      if (!single) return false;
    }
  } else if (fp.gpus != p.gpu_ids) {
    // Reached for other back ends and for an NVIDIA preset without GPU ids: both lists must be
    // equal, order included.
    return false;
  }
  // The split matters only from two GPUs up. Shares are compared as text, so the arguments must
  // spell them as std::to_string does.
  if (p.gpu_ids.size() > 1) {
    std::vector<std::string> parts;
    for (auto v : p.tensor_split) parts.push_back(std::to_string(v));
    if (arg_value(args, "--split-mode") != p.split_mode || arg_value(args, "--tensor-split") != joined(parts))
      return false;
  }
  return true;
}

bool tier_accepted(const TierSummary& t) {
  // 32 generated tokens and a fill of 0.9 are just enough. "failed" is not tested here because
  // preset_context_hints deals with it beforehand.
  return t.tok_s && std::isfinite(*t.tok_s) && *t.tok_s > 0 && t.tested && t.generated_tokens >= 32 &&
         !(t.fill_ratio < 0.9f) && t.tier_class != "interrupted" && t.tier_class != "underfilled";
}

void drop_hints_at_context(std::vector<ContextHint>& hints, std::uint32_t tokens) {
  std::erase_if(hints, [&](const ContextHint& h) { return h.tokens == tokens; });
}

void sort_by_tokens(std::vector<ContextHint>& hints) {
  std::stable_sort(hints.begin(), hints.end(),
                   [](const ContextHint& a, const ContextHint& b) { return a.tokens < b.tokens; });
}

// Computed once for each key in a cache. The reference points into that cache, which must outlive
// its use.
const CalibrationFingerprint& fingerprint_for(const std::string& model_file, HintCache& cache) {
  const std::string& key = cache.keys.of(model_file);
  auto it = cache.fingerprints.find(key);
  if (it == cache.fingerprints.end()) it = cache.fingerprints.emplace(key, calibration_fingerprint(model_file)).first;
  return it->second;
}

}  // namespace

std::optional<std::string> arg_value(std::string_view args, std::string_view flag) {
  const auto tokens = tokens_of(args);
  // Flags match whole tokens, so "--device=CUDA0" is not found. The first occurrence decides, and
  // a flag at the very end has no value: "--device CUDA0 --fit off" gives "off" for "--fit".
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (tokens[i] == flag) return i + 1 < tokens.size() ? std::optional<std::string>(tokens[i + 1]) : std::nullopt;
  return std::nullopt;
}

std::optional<std::string> gpu_layers_arg(std::string_view args) {
  if (auto v = arg_value(args, "--n-gpu-layers")) return v;
  return arg_value(args, "--gpu-layers");
}

std::vector<ContextHint> preset_context_hints(const AgentPreset& preset, const std::vector<MeasureRow>& rows,
                                              const std::vector<CalibrationRecord>& records, HintCache* given) {
  HintCache own;
  HintCache& cache = given ? *given : own;
  std::vector<ContextHint> hints = measured_hints(preset, rows, &cache.keys);
  sort_by_tokens(hints);

  // The records of this model; the fingerprint digests the model file, so
  // only when some record names it.
  const std::string key = cache.keys.of(preset.model_file);
  // Pointers into `records`, valid because the caller's list is not changed during the call.
  std::vector<const CalibrationRecord*> named;
  for (const auto& r : records)
    if (cache.keys.of(r.model_path) == key) named.push_back(&r);
  std::vector<ContextHint> calibrated;
  if (!named.empty()) {
    const CalibrationFingerprint& now = fingerprint_for(preset.model_file, cache);
    for (const CalibrationRecord* record : named) {
      const CalibrationFingerprint& fp = record->fingerprint;
      // A record counts only if the model's content, the runtime version and the machine's memory
      // are still those of the calibration.
      if (fp.schema != now.schema || fp.file_digest != now.file_digest || fp.runtime_version != now.runtime_version ||
          fp.total_ram_bytes != now.total_ram_bytes)
        continue;
      if (!record->valid || record->stale) continue;
      for (const auto& tier : record->tiers) {
        if (!placement_matches(preset, *record, tier)) continue;
        // A failure withdraws a calibrated result already found for this size, but not a measured
        // one, and a later accepted tier can bring the size back.
        if (tier.tier_class == "failed") {
          drop_hints_at_context(calibrated, tier.tokens);
          continue;
        }
        if (!tier_accepted(tier)) continue;
        // The last accepted tier for a size wins, even when it is slower than the one before.
        drop_hints_at_context(calibrated, tier.tokens);
        calibrated.push_back({tier.tokens, *tier.tok_s, false,
                              context_size_label(tier.tokens) + std::string(kTested) + speed_text(*tier.tok_s) +
                                  " tok/s" + std::string(kUnvalidated)});
      }
    }
  }
  sort_by_tokens(calibrated);
  // Calibrated results replace measured ones of the same size, so each calibrated size appears
  // once.
  for (auto& h : calibrated) {
    drop_hints_at_context(hints, h.tokens);
    hints.push_back(std::move(h));
  }
  sort_by_tokens(hints);

  if (!hints.empty()) {
    double fastest = 0;
    for (const auto& h : hints) fastest = std::max(fastest, h.tok_s);
    // The largest context within 15 % of the fastest speed is picked. With 40 tok/s at 8192, 36 at
    // 16384 and 20 at 32768 the threshold is 34, so 16384 is chosen. The 0.05 added below lets
    // 33.96 through as well.
    const double threshold = 0.85 * fastest;
    ContextHint* pick = nullptr;
    for (auto& h : hints)
      if (h.tok_s + 0.05 >= threshold && (pick == nullptr || h.tokens >= pick->tokens)) pick = &h;
    // A picked hint whose label lacks the tested text stays as it is, and no other is marked
    // instead.
    if (pick != nullptr)
      if (const auto at = pick->label.find(kTested); at != std::string::npos)
        pick->label.replace(at, kTested.size(), kRecommended);
  }
  return hints;
}

std::vector<PresetView> build_preset_views(const std::vector<AgentPreset>& presets, std::string_view active_id,
                                           const std::vector<MeasureRow>& rows,
                                           const std::vector<CalibrationRecord>& records,
                                           HintCache* given) {
  HintCache own;
  HintCache& cache = given ? *given : own;
  std::vector<PresetView> views;
  views.reserve(presets.size());
  for (const auto& p : presets)
    views.push_back({p.id, p.name, p.model_file, model_label(p.model_file), p.id == active_id, p.tested_note,
                     p.backend, p.gpu_mode, p.gpu_ids, p.split_mode, p.tensor_split, p.gpu_layers, p.cpu_weights,
                     p.cpu_moe_layers, p.cpu_moe_all, preset_context_hints(p, rows, records, &cache)});
  return views;
}

std::vector<std::uint32_t> known_context_sizes(std::string_view model_file, const std::vector<ContextHint>& hints) {
  // The set drops duplicates and gives the sizes back in ascending order.
  std::set<std::uint32_t> sizes;
  for (const auto& h : hints) sizes.insert(h.tokens);
  const auto path = model_calibration_file_path();
  // No path or a file that does not load is not an error: the sizes then come from the hints
  // alone.
  const auto file = path ? json_load_calibration(*path) : Result<CalibrationFile>(Error("no calibration file"));
  if (file.ok()) {
    const std::string key = model_file_key(model_file);
    std::optional<CalibrationFingerprint> now;
    for (const auto& record : file.value().records) {
      if (model_file_key(record.model_path) != key) continue;
      // Worked out at the first record of this model, so a model without records is never
      // digested.
      if (!now) now = calibration_fingerprint(model_file);
      if (!CalibrationFingerprint::matches(record.fingerprint, *now)) continue;
      // Looser than the hints: neither placement nor speed is checked, and an "underfilled" tier
      // counts.
      for (const auto& t : record.tiers)
        if (t.tested && t.tier_class != "failed" && t.tier_class != "interrupted") sizes.insert(t.tokens);
    }
  }
  return {sizes.begin(), sizes.end()};
}

bool context_is_unmatched(std::uint32_t size, const std::vector<std::uint32_t>& sizes) {
  // 0, the automatic context, is never reported as unmatched.
  return size != 0 && std::find(sizes.begin(), sizes.end(), size) == sizes.end();
}

std::uint32_t agent_context_for_model(const std::vector<InstanceRecord>& instances, std::string_view model_file,
                                      std::uint32_t requested) {
  // A request of 512 or more wins. Below that the agent's context is kept, even if it runs another
  // model, then that of this model's first instance: a request of 0 with an agent at 16384 gives
  // 16384. With neither, the small request comes back unchanged.
  if (requested > 511) return requested;
  for (const auto& i : instances)
    if (std::find(i.roles.begin(), i.roles.end(), "agent") != i.roles.end()) return i.context_tokens;
  const std::string key = model_file_key(model_file);
  for (const auto& i : instances)
    if (model_file_key(i.model_file) == key) return i.context_tokens;
  return requested;
}

}  // namespace mvd
