/*
 * Turns a proposed two-GPU split into the saved state. The first half only gathers: it probes the
 * backends, loads the records and computes the proposal for the chosen instance. The second half,
 * inside edit_placement_file, checks that the instance still matches that proposal, copies the
 * file aside, and rewrites the instance and its model's placement. The stale marks and the
 * returned board come after the save, so they follow the new placement.
 */
#include "planning/two_gpu_migration.hpp"

#include <algorithm>
#include <filesystem>

#include "hardware/gpu_inventory.hpp"
#include "hardware/placement_store.hpp"
#include "models/benchmarks/bench_commands.hpp"
#include "planning/gpu_identification.hpp"
#include "planning/runtime_probes.hpp"

namespace mvd::planning {
namespace {

// Also returned when the instance exists but its GPUs or model file changed after the proposal was
// computed.
constexpr std::string_view kUnknownInstance = "Instance introuvable. Actualisez le panneau.";

// gpu_ids is not copied: the caller has already checked that the record's list equals the
// proposal's.
void take_proposal(InstanceRecord& r, const MigrationProposal& p) {
  r.backend = p.backend;
  r.split_mode = p.split_mode;
  r.tensor_split = p.tensor_split;
  r.gpu_layers = p.gpu_layers;
  r.gpu_mode = "selected";
  r.manual = true;
}

SavedPlacement multi_placement(const InstanceRecord& r) {
  SavedPlacement p;
  p.model_file = r.model_file;
  p.mode = "multi";
  p.backend = r.backend;
  p.gpu_ids = r.gpu_ids;
  p.split_mode = r.split_mode;
  p.tensor_split = r.tensor_split;
  p.gpu_layers = r.gpu_layers;
  p.context_tokens = r.context_tokens;
  p.manual = true;
  return p;
}

}  // namespace

Result<HardwareBoard> accept_multi_migration(const std::string& instance_id) {
  const auto probes = probe_runtime_backends({"cuda", "vulkan"});
  const auto gpus = plan_gpu_entries(collect_gpu_inventory().gpus);
  const auto records = load_instance_records();
  const auto found =
      std::find_if(records.begin(), records.end(), [&](const InstanceRecord& r) { return r.id == instance_id; });
  if (found == records.end()) return fail(std::string(kUnknownInstance));
  const auto layers = usable_block_count(found->model_file);
  const auto record = two_card_proposal(*found, gpus, probes, layers.has_value(), layers.value_or(0));
  if (!record.proposal) return fail(record.explanation);
  const MigrationProposal proposal = *record.proposal;

  const auto path = placement_file_path();
  std::error_code ec;
  // The error_code form does not throw; a path that cannot be examined counts as absent.
  if (!path || !std::filesystem::exists(*path, ec)) return fail("Le fichier de placement est introuvable.");

  // One write for the instance list and the model's placement, so a failure
  // can never leave the instances on the new split and the placement on the
  // old one. The copy aside is taken under the same lock: it holds exactly
  // the bytes this edit replaces.
  SavedPlacement placement;
  auto saved = edit_placement_file([&](PlacementFile& file) -> Result<void> {
    // A file without an instance list gets one built from its placements, and the edit stores that
    // list.
    auto list = file.instances.empty() ? instances_from_placements(file.placements) : file.instances;
    const auto it =
        std::find_if(list.begin(), list.end(), [&](const InstanceRecord& r) { return r.id == instance_id; });
    // Changed since the proposal was computed: the page must look again.
    if (it == list.end() || it->gpu_ids != proposal.gpu_ids || it->model_file != found->model_file)
      return fail(std::string(kUnknownInstance));
    auto copy = copy_placement_file_aside("model-placement.backup-");
    if (!copy) return fail("La sauvegarde de l'ancien réglage a échoué. Aucun changement.");
    if (copy->empty()) return fail("Le fichier de placement est introuvable.");
    take_proposal(*it, proposal);
    // Reads the record after take_proposal has changed it; called earlier, it would save the old
    // split.
    placement = multi_placement(*it);
    // Removal comes first, so the new placement cannot be among those removed.
    remove_model_placements(file.placements, placement);
    file.placements.push_back(placement);
    file.instances = std::move(list);
    return {};
  });
  if (!saved) return std::move(saved).error();
  mark_other_placement_benchmarks_stale(placement.model_file, placement);
  return hardware_board();
}

}  // namespace mvd::planning
