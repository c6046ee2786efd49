/*
 * Chooses a single proven GPU for a launch, or builds the arguments that split a model over two
 * cards. prove_requested_gpu relies on prove_isolated_device for each candidate and returns a
 * refusal when nothing is proven. multi_gpu_split_args starts from the plan of
 * apply_gpu_isolation, checks the split and the two devices, and only then adds placement
 * arguments. A plan with a non-empty refusal may still hold arguments, so callers must look at the
 * refusal first.
 */
#include "planning/gpu_isolation.hpp"

#include <algorithm>

#include "planning/gpu_identification.hpp"
#include "planning/launch_helpers.hpp"
#include "records/unicode_space.hpp"
#include "runtime/server_options.hpp"

namespace mvd::planning {

// A named GPU is either proven or refused, with no fallback to another card. Without a name,
// vendors are tried in turn and the best proven card of the first vendor that has one is returned.
Result<IsolationProof> prove_requested_gpu(const std::vector<IsolationCandidate>& probes, std::string_view vendor,
                                           const std::optional<std::string>& requested_id) {
  if (requested_id && !is_blank(*requested_id)) {
    const auto& id = *requested_id;
    const auto probe =
        std::find_if(probes.begin(), probes.end(), [&](const IsolationCandidate& p) { return p.gpu.id == id; });
    if (probe == probes.end()) return fail("GPU demandé introuvable. Aucun autre périphérique n'est choisi.");
    auto proof = prove_isolated_device(*probe);
    if (auto* p = std::get_if<IsolationProof>(&proof)) return std::move(*p);
    switch (std::get<IsolationRefusal>(proof)) {
      case IsolationRefusal::NotUsable:
        return fail(id + " n'est pas utilisable par ce backend. Aucun autre périphérique n'est choisi.");
      case IsolationRefusal::CompatibilityNotProven:
        return fail("Compatibilité du GPU demandé non prouvée. Aucun autre périphérique n'est choisi.");
      case IsolationRefusal::NotIsolated:
        break;
    }
    return fail("Le binaire n'isole pas le GPU demandé. Aucun autre périphérique n'est choisi.");
  }
  // The given vendor goes first and is not repeated: "amd" gives amd, nvidia, while a blank vendor
  // gives nvidia, amd.
  std::vector<std::string> vendors;
  if (!is_blank(vendor)) vendors.emplace_back(vendor);
  for (const char* v : {"nvidia", "amd"})
    if (std::find(vendors.begin(), vendors.end(), v) == vendors.end()) vendors.emplace_back(v);
  // Affects only the final message, telling cards whose compatibility is unknown from having no
  // proven pair at all.
  bool ambiguous = false;
  for (const auto& v : vendors) {
    std::optional<IsolationProof> best;
    for (const auto& probe : probes) {
      if (probe.vendor != v) continue;
      auto proof = prove_isolated_device(probe);
      if (auto* p = std::get_if<IsolationProof>(&proof)) {
        // The largest memory wins, and equal sizes go to the smaller id, so the result does not
        // depend on the order of the probes.
        if (!best || p->row.vram_bytes > best->row.vram_bytes ||
            (p->row.vram_bytes == best->row.vram_bytes && p->row.id < best->row.id))
          best = std::move(*p);
      } else if (std::get<IsolationRefusal>(proof) == IsolationRefusal::CompatibilityNotProven) {
        ambiguous = true;
      }
    }
    // Returning inside the vendor loop puts vendor order above memory: a larger card of a later
    // vendor is not considered once an earlier vendor has a proven one.
    if (best) return std::move(*best);
  }
  if (ambiguous)
    return fail(
        "Compatibilité inconnue entre plusieurs GPU. Aucun couple n'est déclaré valide, et le choix n'est pas laissé "
        "au runtime.");
  return fail("Aucun couple backend et GPU compatible n'est prouvé. Le choix n'est pas laissé au runtime.");
}

// The sizes are tested before the elements are read. Unlike two_gpu_split_valid, this accepts the
// cuda backend alone.
bool is_validated_cuda_split(const InstanceRecord& r, const std::vector<PlanGpuRow>& rows) {
  return r.runtime_id == kManagedRuntimeId && r.backend == "cuda" && r.split_mode == "layer" &&
         r.gpu_ids.size() == 2 && r.gpu_ids[0] != r.gpu_ids[1] && r.tensor_split.size() == 2 &&
         r.tensor_split[0] != 0 && r.tensor_split[1] != 0 && r.gpu_layers >= 1 && r.gpu_layers <= 64 &&
         all_cuda_devices(r.gpu_ids, rows);
}

// devices_for_ids yields pointers to rows; copying them gives the caller a list that does not
// depend on the input staying alive.
std::vector<PlanGpuRow> plan_rows_for_ids(const std::vector<std::string>& ids, const std::vector<PlanGpuRow>& rows) {
  std::vector<PlanGpuRow> out;
  for (const auto* row : devices_for_ids(ids, rows)) out.push_back(*row);
  return out;
}

LaunchPlan multi_gpu_split_args(const MultiGpuInput& in) {
  using namespace server_options;
  // The GPU parts of the input are cleared on a copy, so that the shared isolation step handles
  // this as a launch without a requested card. The original rows and capabilities are used further
  // down.
  IsolationInput base = in.base;
  base.rows.clear();
  base.gpu_requested = false;
  base.cpu_backend = false;
  base.gpu_proof.reset();
  base.several_gpus_unproven = false;
  LaunchPlan plan = apply_gpu_isolation(base);
  if (!plan.refusal.empty()) return plan;

  const auto& rows = in.base.rows;
  const auto& caps = in.base.caps;
  const std::string& label = in.label;
  // Under the "Vulkan" label, rows marked cuda are accepted as well; under any other label each
  // row must be cuda.
  const bool compatible = std::all_of(rows.begin(), rows.end(), [&](const PlanGpuRow& r) {
    if (!r.usable) return false;
    if (label == "Vulkan") return r.backend == "vulkan" || r.backend == "cuda";
    return r.backend == "cuda";
  });
  // Requiring exactly two rows and two parts here is what makes the later indexing of listed and
  // tensor_split valid.
  const bool confirmed = rows.size() == 2 && rows[0].id != rows[1].id && compatible && in.tensor_split.size() == 2 &&
                         in.tensor_split[0] != 0 && in.tensor_split[1] != 0 && in.gpu_layers >= 1 &&
                         in.gpu_layers <= 64 && caps.supports_split_mode && caps.supports_tensor_split &&
                         caps.supports_fit && caps.supports_gpu_layers && caps.device_selection &&
                         (caps.supports_no_mmap || caps.supports_load_mode_none) && caps.supports_parallel;
  if (!confirmed) {
    plan.refusal = "Répartition " + label + " par couches non confirmée. Aucun autre mode n'est lancé.";
    return plan;
  }
  std::vector<std::string> listed;
  for (const auto& row : rows) {
    const auto device = match_enumerated_device(row.name, in.base.devices);
    // The device must carry the label as its id prefix and differ from the first card's device, so
    // two cards that both match "Vulkan0" are refused.
    if (!device || !device->id.starts_with(label) || (!listed.empty() && device->id == listed.front())) {
      plan.refusal = "Les deux GPU " + label + " ne sont pas identifiés sans ambiguïté par ce binaire.";
      return plan;
    }
    listed.push_back(device->id);
  }
  // Starts from the count checked above as 1 to 64; the "forbidden" case replaces it with 999
  // after that check, so the limit does not apply to it.
  std::uint32_t layers = in.gpu_layers;
  if (in.base.cpu_weights == "forbidden") {
    plan.args = strip_placement_args(plan.args);
    layers = 999;
    // The context size is written after the stripping, and only from 512 up: 511 adds no argument,
    // 512 adds one.
    if (in.base.context_tokens > 511) {
      plan.args.emplace_back(kCtxSize);
      plan.args.push_back(std::to_string(in.base.context_tokens));
    }
  }
  apply_load_mode(plan.args, caps.supports_no_mmap, caps.supports_load_mode_none);
  plan.device = listed[0] + "," + listed[1];
  // Kept in a named variable because the loop below holds a view of it until the text is copied
  // into the arguments. Parts of 3 and 2 become "3,2", in the same card order as plan.device.
  const std::string split = std::to_string(in.tensor_split[0]) + "," + std::to_string(in.tensor_split[1]);
  for (const std::string_view a : {kParallel, std::string_view("1"), kDevice, std::string_view(plan.device), kSplitMode,
                                   std::string_view("layer"), kTensorSplit, std::string_view(split)})
    plan.args.emplace_back(a);
  plan.args.emplace_back(kNGpuLayers);
  plan.args.push_back(std::to_string(layers));
  plan.args.emplace_back(kFit);
  plan.args.emplace_back("off");
  plan.gpu_ids = device_ids(rows);
  // The pinned count repeats the value written to the arguments, 999 included, so the plan and the
  // command line agree.
  plan.layers_pinned = true;
  plan.pinned_gpu_layers = layers;
  return plan;
}

}  // namespace mvd::planning
