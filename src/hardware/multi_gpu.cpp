/*
 * Decides whether a model can be offered two CUDA GPUs and writes that choice to the placement
 * store. Both ways of changing the store go through one edit that replaces the placement list and
 * adjusts the model's instance together, so the two do not drift apart. The offer is rebuilt from
 * the store and the given device list each time, which is why selecting a mode ends by reading it
 * again. The remaining helpers compare and shorten GPU names and ids.
 */
#include "hardware/multi_gpu.hpp"

#include <algorithm>
#include <charconv>

#include "app/message_catalog.hpp"
#include "hardware/role_instances.hpp"
#include "platform/ascii_text.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

constexpr std::string_view kSeveralInstances =
    "Plusieurs instances de ce modèle : sélectionnez une instance précise.";

Error unavailable() { return Error(i18n_translate("gpu.multi_unavailable")); }

GpuOption option_of(const GpuDevice& d) { return GpuOption{d.id, short_gpu_name(d.name)}; }

// The result points into the caller's vector, so it is good only while that vector lives
// unchanged; null when no id matches.
const GpuDevice* device_with_id(const std::vector<GpuDevice>& devices, std::string_view id) {
  for (const auto& d : devices)
    if (d.id == id) return &d;
  return nullptr;
}

// Expects exactly two devices: tensor_split has one equal share for each entry of gpu_ids.
SavedPlacement two_gpu_placement(std::string_view model_file, const std::vector<GpuDevice>& pair) {
  SavedPlacement p;
  p.model_file = std::string(model_file);
  p.mode = "multi";
  p.backend = "cuda";
  p.gpu_ids = gpu_entry_ids(pair);
  p.split_mode = "layer";
  p.tensor_split = {1, 1};
  p.gpu_layers = 64;
  p.context_tokens = 8192;
  p.manual = true;
  return p;
}

// The instance side of a commit, on a file loaded under the edit lock.
Result<void> commit_into(PlacementFile& file, std::string_view model_file, std::vector<SavedPlacement> placements) {
  // An empty instance list is first filled from the old placements. This must happen before the
  // list is replaced at the end, or the other models' instances would be built from the new one.
  if (file.instances.empty()) file.instances = instances_from_placements(file.placements);
  InstanceRecord* mine = nullptr;
  std::size_t count = 0;
  for (auto& r : file.instances)
    if (same_model_file(r.model_file, model_file) && count++ == 0) mine = &r;
  // The count rises only on a match, and mine keeps the first. With two or more, nothing tells
  // which instance the choice is for, so the edit is refused before the placements change.
  if (count >= 2) return fail(std::string(kSeveralInstances));
  const auto placement = std::find_if(placements.begin(), placements.end(), [&](const SavedPlacement& p) {
    return same_model_file(p.model_file, model_file);
  });
  if (placement != placements.end()) {
    if (mine) {
      // Updates the instance in place, so its id and the fields not named here survive.
      mine->gpu_mode = "selected";
      mine->gpu_ids = placement->gpu_ids;
      mine->backend = placement->backend;
      mine->split_mode = placement->split_mode;
      mine->tensor_split = placement->tensor_split;
      mine->gpu_layers = placement->gpu_layers;
      mine->context_tokens = placement->context_tokens;
      mine->manual = true;
    } else {
      // The new instance gets a fresh id in place of the one from the conversion. Growing the
      // vector is harmless to mine, which is null on this path.
      auto made = instances_from_placements({*placement});
      made.front().id = new_instance_id();
      file.instances.push_back(std::move(made.front()));
    }
  } else if (mine) {
    // No placement remains for the model, so its instance returns to automatic GPU choice. The
    // context size is left as it was.
    mine->gpu_mode = "auto";
    mine->gpu_ids.clear();
    mine->tensor_split.clear();
    mine->backend.clear();
    mine->split_mode.clear();
    mine->gpu_layers = 0;
    mine->manual = false;
  }
  file.placements = std::move(placements);
  return {};
}

}  // namespace

GpuModeOptions gpu_options_for_model(std::string_view model_file, const std::vector<GpuDevice>& devices) {
  const auto pair = cuda_gpu_pair(devices);
  const auto saved = saved_multi_gpu_placement(model_file);
  GpuModeOptions out;
  out.mode = saved ? "multi" : "single";
  out.available = pair.has_value();
  if (saved) {
    for (const auto& id : saved->gpu_ids)
      if (const GpuDevice* d = device_with_id(devices, id)) out.gpus.push_back(option_of(*d));
    // A saved pair is shown only if both devices are still present. With one missing, the single
    // option found is dropped and the current pair, if there is one, is shown instead; the mode
    // stays "multi".
    if (out.gpus.size() != 2) out.gpus.clear();
  }
  if (out.gpus.empty() && pair)
    for (const auto& d : *pair) out.gpus.push_back(option_of(d));
  out.single_action =
      i18n_translate("gpu.use_single", {{"name", out.gpus.empty() ? std::string_view() : out.gpus.front().name}});
  out.unavailable = i18n_translate("gpu.multi_unavailable");
  return out;
}

Result<GpuModeOptions> select_gpu_mode(std::string_view model_file, std::string_view mode,
                                       const std::vector<GpuDevice>& devices) {
  if (mode == "multi") {
    const auto pair = cuda_gpu_pair(devices);
    // Checked before the store is opened, so a machine without a pair changes nothing.
    if (!pair) return unavailable();
    const auto placement = two_gpu_placement(model_file, *pair);
    TRY(edit_placement_file([&](PlacementFile& file) -> Result<void> {
      // Works on a copy, because commit_into may still need the old list and may refuse. Removing
      // the model's entries before adding the new one keeps a single placement for it.
      auto placements = file.placements;
      remove_model_placements(placements, model_file);
      placements.push_back(placement);
      return commit_into(file, model_file, std::move(placements));
    }));
  } else if (mode == "single") {
    TRY(edit_placement_file([&](PlacementFile& file) -> Result<void> {
      auto placements = file.placements;
      remove_model_placements(placements, model_file);
      return commit_into(file, model_file, std::move(placements));
    }));
  } else {
    return unavailable();
  }
  // Runs after the edit, so the answer reflects what was just stored.
  return gpu_options_for_model(model_file, devices);
}

Result<void> commit_model_placements(std::string_view model_file, const std::vector<SavedPlacement>& placements) {
  return edit_placement_file(
      [&](PlacementFile& file) -> Result<void> { return commit_into(file, model_file, placements); });
}

// Exactly two must remain after filtering: with three matching GPUs there is no pair, not a choice
// of the first two.
std::optional<std::vector<GpuDevice>> cuda_gpu_pair(const std::vector<GpuDevice>& devices) {
  std::vector<GpuDevice> kept;
  for (const auto& d : devices)
    if (platform::ascii_iequal(d.vendor, "nvidia") && !is_intel_gpu(d.vendor, d.name) && d.compatible && d.backend == "cuda")
      kept.push_back(d);
  // Numeric order puts an id ending in 10 after one ending in 2. Ids without a number sort last,
  // and equal numbers keep inventory order.
  std::stable_sort(kept.begin(), kept.end(), [](const GpuDevice& a, const GpuDevice& b) {
    return gpu_id_number(a.id) < gpu_id_number(b.id);
  });
  if (kept.size() != 2) return std::nullopt;
  return kept;
}

std::string short_gpu_name(std::string_view s) {
  // Matching is case-sensitive and needs the trailing space, so a name that is just "NVIDIA" stays
  // whole.
  s = trim_white_space(s);
  while (s.starts_with("NVIDIA ")) s.remove_prefix(7);
  while (s.starts_with("GeForce ")) s.remove_prefix(8);
  return std::string(trim_white_space(s));
}

bool is_intel_gpu(std::string_view vendor, std::string_view name) {
  // The name alone is enough, in any letter case, even when the vendor field says something else.
  return platform::ascii_iequal(vendor, "intel") || platform::ascii_lower(name).find("intel") != std::string::npos;
}

// "cuda-1" gives 1 and so does "cuda-+1"; "cuda-4294967296" overflows and gives the no-number
// value, as does an id ending in a dash.
std::uint32_t gpu_id_number(std::string_view id) {
  constexpr std::uint32_t kNone = 4294967295u;
  const auto dash = id.rfind('-');
  std::string_view digits = dash == std::string_view::npos ? id : id.substr(dash + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!platform::ascii_digits(digits)) return kNone;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return kNone;
  return value;
}

std::vector<std::string> saved_multi_gpu_devices(std::string_view model_file) {
  const auto saved = saved_multi_gpu_placement(model_file);
  // Returns before the inventory is collected when there is nothing to look up.
  if (!saved || saved->gpu_ids.empty()) return {};
  const auto inventory = collect_gpu_inventory();
  std::vector<std::string> names;
  for (const auto& id : saved->gpu_ids)
    if (const GpuDevice* d = device_with_id(inventory.gpus, id)) names.push_back(short_gpu_name(d->name));
  return names;
}

std::string placement_restore_error(std::string_view failure) {
  return "Échec de restauration du placement : " + std::string(failure);
}

std::vector<std::string> gpu_entry_ids(const std::vector<GpuDevice>& devices) {
  std::vector<std::string> ids;
  for (const auto& d : devices) ids.push_back(d.id);
  return ids;
}

}  // namespace mvd
