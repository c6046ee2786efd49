/*
 * Estimates how several models loaded together fit the machine, spreading them over its GPUs.
 * place_models_on_gpus assigns the models to devices, estimate_device_group splits one device's
 * models between VRAM and RAM, and estimate_group_fit adds up the devices and keeps the worst
 * verdict. Models are handled largest need first, so smaller ones can fill the gaps that remain.
 * Sums saturate rather than wrap.
 */
#include "models/catalog/group_fit.hpp"

#include <algorithm>

#include "platform/saturating.hpp"

namespace mvd {

namespace {

using K = FitConstants;
using platform::add_saturating;

bool has_gpu_vendor(const MachineFacts& machine) {
  return machine.gpu_vendor_label == "nvidia" || machine.gpu_vendor_label == "amd";
}

// Largest need first; equal needs keep their given order.
std::vector<const PlannedModel*> by_need(const std::vector<PlannedModel>& models) {
  std::vector<const PlannedModel*> sorted;
  // The pointers refer to the caller's vector, which must stay alive and unchanged while the
  // result is used.
  for (const auto& m : models) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](const PlannedModel* a, const PlannedModel* b) {
    return planned_model_need(*a) > planned_model_need(*b);
  });
  return sorted;
}

// The verdict of a RAM total alone, with the headroom kept free.
std::string_view ram_verdict(std::uint64_t ram, bool slow_file, const MachineFacts& machine) {
  // With 10 GiB needed, 8 GiB available and 16 GiB in total, 10.5 GiB exceeds the available RAM
  // but not the total: "limited".
  const std::uint64_t with_headroom = add_saturating(ram, K::headroom);
  if (with_headroom <= machine.available_ram_bytes) return slow_file ? kFitVerySlow : kFitRecommended;
  if (with_headroom <= machine.total_ram_bytes) return kFitLimited;
  if (ram > add_saturating(machine.total_ram_bytes, machine.pagefile_bytes)) return kFitNotRecommended;
  return kFitPagefile;
}

// Usage can exceed capacity, because a model is placed even when no GPU fits it; a plain
// subtraction would wrap.
std::uint64_t free_vram(std::uint64_t vram, std::uint64_t used) { return used > vram ? 0 : vram - used; }

}  // namespace

// Context memory is left out; estimate_device_group adds it to RAM for each model.
std::uint64_t planned_model_need(const PlannedModel& model) {
  return add_saturating(add_saturating(model.bytes, model.companion_bytes), K::load_overhead);
}

FitEstimate estimate_device_group(const std::vector<PlannedModel>& models, std::uint32_t context,
                                  std::uint64_t vram_budget, const MachineFacts& machine) {
  if (models.empty()) return {std::string(kFitRecommended), 0, 0};
  // A zero budget takes the processor path even when a GPU vendor is named.
  const bool gpu_path = vram_budget > 0 && has_gpu_vendor(machine);
  std::uint64_t ram = 0;
  std::uint64_t vram = 0;
  bool slow_file = false;
  for (const PlannedModel* m : by_need(models)) {
    const std::uint64_t need = planned_model_need(*m);
    // Context memory stays in RAM whether the weights go to the GPU or not.
    const std::uint64_t kv = context_memory_bytes(context, m->parameter_billion);
    if (gpu_path) {
      // The headroom is tested but not added to the total. With a 12,288 MiB budget, a need of
      // 8,960 MiB goes to the GPU; a further 4,864 MiB would reach 14,336 with headroom and goes
      // to RAM, after which a smaller model may still fit.
      if (add_saturating(add_saturating(vram, need), K::headroom) <= vram_budget)
        vram = add_saturating(vram, need);
      else
        ram = add_saturating(ram, need);
    } else {
      ram = add_saturating(ram, need);
      slow_file = slow_file || answers_slowly_on_processor(m->bytes, m->parameter_billion, m->active_billion);
    }
    ram = add_saturating(ram, kv);
  }
  return {std::string(ram_verdict(ram, slow_file, machine)), ram, vram};
}

std::vector<GpuPlacement> place_models_on_gpus(const std::vector<PlannedModel>& models, const MachineFacts& machine) {
  std::vector<GpuPlacement> gpus;
  for (const auto& g : machine.gpus)
    if (g.usable && g.vram_bytes > 0) gpus.push_back({g.id, g.name, {}, g.vram_bytes});
  // Only an empty GPU list brings in this entry; listed but unusable GPUs do not.
  if (machine.gpus.empty() && has_gpu_vendor(machine) && machine.largest_usable_vram_bytes > 0)
    gpus.push_back({std::string(kVendorOnlyGpuId), "", {}, machine.largest_usable_vram_bytes});
  if (models.empty()) return {};
  // The budget of 0 makes the estimate put everything in RAM.
  if (gpus.empty()) return {GpuPlacement{"", "", models, 0}};
  std::stable_sort(gpus.begin(), gpus.end(), [](const GpuPlacement& a, const GpuPlacement& b) {
    if (a.vram_bytes != b.vram_bytes) return a.vram_bytes > b.vram_bytes;
    return a.gpu_id < b.gpu_id;
  });
  // No fit test is needed: the estimate moves to RAM what the device cannot hold.
  if (models.size() == 1 || gpus.size() == 1) {
    gpus.front().models = models;
    return {gpus.front()};
  }
  // Indexed like gpus, so gpus must keep its order and size until the loop ends; empty devices are
  // removed afterwards.
  std::vector<std::uint64_t> used(gpus.size(), 0);
  for (const PlannedModel* m : by_need(models)) {
    const std::uint64_t need = planned_model_need(*m);
    const auto fits = [&](std::size_t i) {
      return gpus[i].vram_bytes >= add_saturating(add_saturating(used[i], need), K::headroom);
    };
    const bool any_fits = [&] {
      for (std::size_t i = 0; i < gpus.size(); ++i)
        if (fits(i)) return true;
      return false;
    }();
    // The most free memory among the fitting GPUs (among all when none
    // fits); the later GPU in sorted order on equal free memory.
    std::size_t chosen = gpus.size();
    for (std::size_t i = 0; i < gpus.size(); ++i) {
      if (any_fits && !fits(i)) continue;
      // The first test must come first, as chosen is out of range until a GPU is picked. With GPUs
      // of 24 and 12 GiB and needs of 10, 8 and 5 GiB, the first two go to the larger; 6 GiB are
      // then free there against 12, so the third goes to the other.
      if (chosen == gpus.size() ||
          free_vram(gpus[i].vram_bytes, used[i]) >= free_vram(gpus[chosen].vram_bytes, used[chosen]))
        chosen = i;
    }
    gpus[chosen].models.push_back(*m);
    used[chosen] = add_saturating(used[chosen], need);
  }
  std::erase_if(gpus, [](const GpuPlacement& g) { return g.models.empty(); });
  return gpus;
}

FitEstimate estimate_group_fit(const std::vector<PlannedModel>& models, std::uint32_t context,
                               const MachineFacts& machine) {
  const auto placements = place_models_on_gpus(models, machine);
  if (placements.size() < 2)
    return estimate_device_group(models, context, placements.empty() ? 0 : placements.front().vram_bytes, machine);
  std::uint64_t ram = 0;
  std::uint64_t vram = 0;
  std::string worst(kFitRecommended);
  for (const auto& p : placements) {
    const auto device = estimate_device_group(p.models, context, p.vram_bytes, machine);
    ram = add_saturating(ram, device.ram_bytes);
    vram = add_saturating(vram, device.vram_bytes);
    if (verdict_severity(device.fit) > verdict_severity(worst)) worst = device.fit;
  }
  // Each device was judged as if it had the RAM to itself. Two devices needing 5 GiB each pass
  // with 8 GiB available, but their 10.5 GiB with headroom do not. Slowness is already in the
  // device verdicts, hence the false.
  const std::string_view by_ram = ram_verdict(ram, false, machine);
  if (verdict_severity(by_ram) > verdict_severity(worst)) worst = std::string(by_ram);
  return {worst, ram, vram};
}

std::vector<PlacementRow> placement_rows(const std::vector<GpuPlacement>& placements, std::uint32_t context,
                                         const MachineFacts& machine) {
  std::vector<PlacementRow> rows;
  for (const auto& p : placements) {
    const auto device = estimate_device_group(p.models, context, p.vram_bytes, machine);
    // Models sharing a device share its verdict, which does not cover the RAM the other devices
    // use.
    for (const auto& m : p.models) rows.push_back({m.model, m.file, p.gpu_id, p.gpu_name, device.fit});
  }
  return rows;
}

}  // namespace mvd
