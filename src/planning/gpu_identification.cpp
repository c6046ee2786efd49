/*
 * Decides whether GPUs can be told apart well enough to launch on them. For a two-card split,
 * first_identifying_backend goes through the backend names and lets check_cards_identified match
 * each card to a listed device. For a single card, prove_isolated_device checks what the binary
 * listed with only that card visible. The functions keep no state and work purely on rows and
 * probe results handed in.
 */
#include "planning/gpu_identification.hpp"

#include <algorithm>

#include "hardware/gpu_use.hpp"
#include "records/unicode_space.hpp"

namespace mvd::planning {

// The braces fill PlanGpu by position, so the order here must follow the order of its fields.
std::vector<PlanGpu> plan_gpu_entries(const std::vector<GpuDevice>& devices) {
  std::vector<PlanGpu> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back({d.id, d.name, d.vendor, d.backend, d.vram_bytes, d.device_index, d.compatible});
  return out;
}

bool all_gpus_usable(const std::vector<std::string>& ids, const std::vector<PlanGpu>& gpus) {
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    return std::any_of(gpus.begin(), gpus.end(), [&](const PlanGpu& g) { return g.id == id && g.usable; });
  });
}

// The size tests come before the indexing and guard it through short-circuiting. Layer counts of 1
// and 64 pass; 0 and 65 do not.
bool two_gpu_split_valid(const InstanceRecord& r, const std::vector<PlanGpu>& gpus) {
  return r.runtime_id == kManagedRuntimeId && (r.backend == "vulkan" || r.backend == "cuda") &&
         r.split_mode == "layer" && r.gpu_ids.size() == 2 && r.gpu_ids[0] != r.gpu_ids[1] &&
         r.tensor_split.size() == 2 && r.tensor_split[0] != 0 && r.tensor_split[1] != 0 && r.gpu_layers >= 1 &&
         r.gpu_layers <= 64 && all_gpus_usable(r.gpu_ids, gpus);
}

std::string device_prefix_for_backend(std::string_view backend) {
  if (backend == "cuda") return "CUDA";
  if (backend == "vulkan") return "Vulkan";
  return {};
}

// Capabilities are checked first, then the cards one by one, and the first failure ends the check.
Result<void> check_cards_identified(const BackendProbe& probe, const std::vector<PlanGpu>& gpus,
                                    const std::vector<std::string>& ids, std::string_view prefix) {
  const auto& c = probe.caps;
  if (!(c.device_selection && c.supports_split_mode && c.supports_tensor_split && c.supports_fit &&
        c.supports_gpu_layers))
    return fail("Le backend " + std::string(prefix) + " ne confirme pas la répartition par couches.");
  std::vector<std::string> matched;
  for (const auto& id : ids) {
    const auto g = std::find_if(gpus.begin(), gpus.end(), [&](const PlanGpu& r) { return r.id == id && r.usable; });
    if (g == gpus.end()) return fail(id + " est absent ou inutilisable.");
    auto device = match_enumerated_device(g->name, probe.devices);
    if (!device) return std::move(device).error();
    // A device may serve one card only. If two cards both match "CUDA0", the second is refused, as
    // the split could not address them separately.
    if (!device->id.starts_with(prefix) || std::find(matched.begin(), matched.end(), device->id) != matched.end())
      return fail(g->name + " n'est pas exposé comme " + std::string(prefix) + " par ce binaire.");
    matched.push_back(device->id);
  }
  return {};
}

std::optional<std::string> first_identifying_backend(const std::vector<std::string>& names,
                                                     const std::vector<BackendProbe>& probes,
                                                     const std::vector<PlanGpu>& gpus, const InstanceRecord& r) {
  // The order of the names is the preference: with {"vulkan","cuda"}, cuda is tried only if vulkan
  // has no probe or fails its check. The refusal text of a failed check is dropped.
  for (const auto& name : names) {
    if (name != "vulkan" && name != "cuda") continue;
    const auto probe =
        std::find_if(probes.begin(), probes.end(), [&](const BackendProbe& p) { return p.backend == name; });
    if (probe == probes.end()) continue;
    if (check_cards_identified(*probe, gpus, r.gpu_ids, device_prefix_for_backend(name))) return name;
  }
  return std::nullopt;
}

// The tests run from the card to the probe to the listing, so the refusal names the earliest
// obstacle. Exactly one device must be listed and its name must match the card: two listed devices
// give NotIsolated even if one of them is the right card.
std::variant<IsolationProof, IsolationRefusal> prove_isolated_device(const IsolationCandidate& c) {
  if (!c.gpu.usable) return IsolationRefusal::NotUsable;
  if (!c.device_selection || is_blank(c.device_list) || is_blank(c.executable) || c.isolation_variable.empty())
    return IsolationRefusal::CompatibilityNotProven;
  const auto listed = parse_list_devices(c.device_list);
  if (listed.size() != 1 || !gpu_names_match(listed.front().name, c.gpu.name)) return IsolationRefusal::NotIsolated;
  return IsolationProof{c.vendor, c.executable, c.gpu, listed.front().id, c.isolation_variable, c.isolation_value};
}

std::string split_memory_refusal() { return "La mémoire des cartes ne permet pas de calculer une répartition."; }

}  // namespace mvd::planning
