/*
 * Reads the NVIDIA devices from nvidia-smi's comma-separated lines and spreads models over them.
 * The inventory is queried anew on each call, while the last model assignment is kept in process
 * memory behind a mutex. Computing an assignment touches no shared state; refreshing it swaps in
 * the finished rows, and readers get a copy.
 */
#include "runtime/gpu_inventory.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "app/data_dir.hpp"
#include "hardware/placement_store.hpp"
#include "platform/saturating.hpp"
#include "runtime/process_scans.hpp"

namespace mvd {
namespace {

// Room that must remain on a GPU beside a model for the first placement pass to accept it.
constexpr std::uint64_t kSpareBytes = 536870912;  // 512 MiB
constexpr std::uint64_t kMiB = 1048576;

// Guards the rows returned by assignment(); take it before calling that function, and keep it
// while using the reference.
std::mutex assignment_mutex;
std::vector<GpuAssignmentRow>& assignment() {
  static std::vector<GpuAssignmentRow> rows;
  return rows;
}

// "NVIDIA GeForce RTX 3060" becomes "RTX 3060". The order matters: an "NVIDIA " that follows
// "GeForce " stays.
std::string strip_prefixes(std::string_view s) {
  s = trim_white_space(s);
  while (s.starts_with("NVIDIA ")) s.remove_prefix(7);
  while (s.starts_with("GeForce ")) s.remove_prefix(8);
  return std::string(trim_white_space(s));
}

}  // namespace

std::string short_gpu_name(std::string_view name) { return strip_prefixes(name); }

std::vector<GpuDevice> parse_gpu_inventory_lines(std::string_view text) {
  std::vector<GpuDevice> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim_white_space(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // The name may hold commas: the index first, the three figures last.
    std::string_view tail[3];
    bool whole = true;
    // Cuts from the right: "0, Foo, Bar, 8192, 8000, 8.6" gives "8.6", "8000" and "8192", and
    // leaves "0, Foo, Bar", whose first comma then parts index 0 from the name "Foo, Bar".
    for (int i = 2; i >= 0; --i) {
      const auto comma = line.rfind(',');
      if (comma == std::string_view::npos) {
        whole = false;
        break;
      }
      tail[i] = trim_white_space(line.substr(comma + 1));
      line = line.substr(0, comma);
    }
    const auto first = line.find(',');
    if (!whole || first == std::string_view::npos) continue;
    const auto index = read_unsigned(line.substr(0, first), UINT32_MAX);
    const std::string name(trim_white_space(line.substr(first + 1)));
    const std::string_view cap = tail[2];
    // The capability must be two numbers around a dot; otherwise the whole line is skipped.
    const auto dot = cap.find('.');
    if (!index || name.empty() || dot == std::string_view::npos || !read_unsigned(cap.substr(0, dot), UINT32_MAX) ||
        !read_unsigned(cap.substr(dot + 1), UINT32_MAX))
      continue;
    GpuDevice d;
    d.id = "nvidia-" + std::to_string(*index);
    d.name = name;
    d.vendor = "nvidia";
    d.backend = "cuda";
    // The limit passed here keeps the conversion from MiB to bytes within 64 bits; 8192 MiB
    // becomes 8589934592.
    d.vram_bytes = read_unsigned(tail[0], UINT64_MAX / kMiB).value_or(0) * kMiB;
    if (auto free = read_unsigned(tail[1], UINT64_MAX / kMiB)) d.vram_free_bytes = *free * kMiB;
    d.device_index = static_cast<std::uint32_t>(*index);
    // A filler first column goes before the capability to suit the shared parser; the device is
    // compatible when that parser returns a value.
    d.compatible = parse_nvidia_smi_csv("0, " + std::string(cap)).has_value();
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> saved_multi_gpu_devices(std::string_view model_file) {
  const auto saved = saved_multi_gpu_placement(model_file);
  // Leaves before nvidia-smi is run when there is nothing to look up.
  if (!saved || saved->gpu_ids.empty()) return {};
  std::vector<std::string> names;
  const auto inventory = collect_gpu_inventory();
  // Names follow the order of the saved ids. An id that the inventory lacks adds nothing, so the
  // result can be shorter than the saved list.
  for (const auto& id : saved->gpu_ids)
    for (const auto& g : inventory.gpus)
      if (g.id == id) names.push_back(g.name);
  return names;
}

GpuInventory collect_gpu_inventory() {
  return GpuInventory{parse_gpu_inventory_lines(nvidia_smi_query("--query-gpu=index,name,memory.total,memory.free,compute_cap"))};
}

// Without a compatible GPU of known size the result is empty. Otherwise every model with a name
// gets a row, even one that fits nowhere, so a row does not prove that the model fits.
std::vector<GpuAssignmentRow> assign_models_to_gpus(const std::vector<std::pair<std::string, std::uint64_t>>& models,
                                                    const std::vector<GpuDevice>& gpus) {
  std::vector<const GpuDevice*> candidates;
  for (const auto& g : gpus)
    if (g.compatible && g.vram_bytes > 0) candidates.push_back(&g);
  if (candidates.empty()) return {};
  std::stable_sort(candidates.begin(), candidates.end(), [](const GpuDevice* a, const GpuDevice* b) {
    if (a->vram_bytes != b->vram_bytes) return a->vram_bytes > b->vram_bytes;
    // Ids compare as text, so "nvidia-10" sorts before "nvidia-2".
    return a->id < b->id;
  });
  std::vector<std::pair<std::string, std::uint64_t>> sorted;
  for (const auto& m : models)
    if (!m.first.empty()) sorted.push_back(m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  // Both lists are indexed like candidates, so the sort above must be finished first.
  std::vector<std::uint64_t> used(candidates.size(), 0);
  std::vector<bool> holds(candidates.size(), false);
  const auto free_of = [&](std::size_t i) {
    // The later passes ignore size, so used can exceed the GPU's memory; the test yields 0 where
    // the subtraction would wrap.
    return candidates[i]->vram_bytes > used[i] ? candidates[i]->vram_bytes - used[i] : 0;
  };
  // The GPU with the most free memory among those `ok` accepts; ties go to the later one.
  const auto best = [&](auto ok) -> std::optional<std::size_t> {
    std::optional<std::size_t> pick;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      if (ok(i) && (!pick || free_of(i) >= free_of(*pick))) pick = i;
    return pick;
  };
  std::vector<GpuAssignmentRow> rows;
  for (const auto& [model, size] : sorted) {
    // Three passes: an empty GPU with room to spare, then any empty GPU, then any GPU. With GPUs
    // of 24 and 8 GiB and models of 20, 6 and 4 GiB, the first goes to the 24 GiB GPU and the
    // second to the other. Both are then taken, and the third joins the 24 GiB GPU, which has 4
    // GiB free against 2.
    auto pick = best([&](std::size_t i) {
      return !holds[i] && candidates[i]->vram_bytes >= platform::add_saturating(platform::add_saturating(used[i], size), kSpareBytes);
    });
    if (!pick) pick = best([&](std::size_t i) { return !holds[i]; });
    // This pass accepts every candidate and there is at least one, so pick holds a value from here
    // on.
    if (!pick) pick = best([](std::size_t) { return true; });
    const auto& g = *candidates[*pick];
    holds[*pick] = true;
    // Saturating, so a huge size leaves the GPU looking full instead of wrapping round to nearly
    // empty.
    used[*pick] = platform::add_saturating(used[*pick], size);
    rows.push_back({model, g.id, g.name, g.backend.empty() ? "cuda" : g.backend, g.device_index});
  }
  return rows;
}

void refresh_gpu_model_assignment(const std::vector<std::pair<std::string, std::uint64_t>>& models,
                                  const std::vector<GpuDevice>& gpus) {
  // Computed before the lock is taken, so readers wait only for the swap. An empty result replaces
  // the old rows too.
  auto rows = assign_models_to_gpus(models, gpus);
  std::lock_guard lock(assignment_mutex);
  assignment() = std::move(rows);
}

std::vector<GpuAssignmentRow> stored_gpu_assignment() {
  std::lock_guard lock(assignment_mutex);
  return assignment();
}

}  // namespace mvd
