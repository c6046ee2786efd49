/*
 * Turns a preset into edits on a PlacementFile held in memory, and answers questions about
 * instances that share a model or a GPU. In bind_preset_role the context is settled first, from
 * the list as it stands, because the later steps overwrite contexts and move the role it is looked
 * up by. Then one instance is rewritten or appended, the role is moved, and an existing saved
 * placement is brought into line. Models are compared by model_file_key, not by raw path, so two
 * paths with one key count as the same model. Saving the edited file is left to the caller.
 */
#include "profiles/preset_binding.hpp"

#include <algorithm>

#include "hardware/role_instances.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "profiles/preset_hints.hpp"
#include "records/unicode_space.hpp"

namespace mvd {
namespace {

bool has_role(const InstanceRecord& r, std::string_view role) {
  return std::find(r.roles.begin(), r.roles.end(), role) != r.roles.end();
}

// The context of the first instance holding the role, else of the model's
// first instance, else 0.
std::uint32_t role_context(const std::vector<InstanceRecord>& instances, const std::string& key,
                           std::string_view role) {
  // The holder may run another model: the context follows the role first and the model second.
  for (const auto& r : instances)
    if (has_role(r, role)) return r.context_tokens;
  for (const auto& r : instances)
    if (model_file_key(r.model_file) == key) return r.context_tokens;
  return 0;
}

}  // namespace

void apply_preset_to_instance(InstanceRecord& instance, const AgentPreset& preset) {
  instance.runtime_id = preset.runtime_id;
  instance.backend = preset.backend;
  // Without GPU ids the mode becomes "auto", whatever mode the preset carries.
  instance.gpu_mode = preset.gpu_ids.empty() ? std::string("auto") : preset.gpu_mode;
  instance.gpu_ids = preset.gpu_ids;
  instance.split_mode = preset.split_mode;
  instance.tensor_split = preset.tensor_split;
  instance.gpu_layers = preset.gpu_layers;
  instance.cpu_weights = preset.cpu_weights.empty() ? std::string("auto") : preset.cpu_weights;
  instance.cpu_moe_layers = preset.cpu_moe_layers;
  instance.cpu_moe_all = preset.cpu_moe_all;
  // Not taken from the preset: the old value went with the settings just replaced.
  instance.offload_profile.clear();
  instance.manual = true;
}

Result<std::uint32_t> bind_preset_role(PlacementFile& file, const AgentPreset& preset, std::uint32_t requested,
                                       std::string_view role) {
  // Refused before anything is touched, so a failure leaves the file as it was.
  if (trim_unicode_space(preset.model_file).empty()) return fail(std::string(kPresetWithoutModelText));
  const std::string key = model_file_key(preset.model_file);
  auto& instances = file.instances;

  // Only the "agent" role looks at `requested`; another role keeps the context it already had.
  const std::uint32_t wanted = role == "agent" ? agent_context_for_model(instances, preset.model_file, requested)
                                               : role_context(instances, key, role);
  const auto trained = models::gguf_metadata_u32(preset.model_file, "context_length");
  // With 32768 wanted, a model trained on 8192 gives 0, and one trained on 131072 keeps 32768. A
  // trained length below 512, or of 1048576 and more, is disregarded like a missing one.
  const bool trained_smaller = trained && *trained >= 512 && *trained < 1048576 && *trained < wanted;
  const std::uint32_t kept = trained_smaller ? 0 : wanted;

  auto same = [&](const std::string& model) { return model_file_key(model) == key; };
  // Only the first instance of the model takes the settings; its others gain just the role, in the
  // loop below.
  auto first = std::find_if(instances.begin(), instances.end(), [&](const InstanceRecord& r) { return same(r.model_file); });
  if (first != instances.end()) {
    apply_preset_to_instance(*first, preset);
    first->context_tokens = kept;
  } else {
    InstanceRecord r;
    r.id = new_instance_id();
    r.model_file = preset.model_file;
    r.runtime_id = preset.runtime_id;
    r.backend = preset.backend;
    r.gpu_mode = preset.gpu_mode;
    r.gpu_ids = preset.gpu_ids;
    r.cpu_weights = preset.cpu_weights;
    r.split_mode = preset.split_mode;
    r.tensor_split = preset.tensor_split;
    r.gpu_layers = preset.gpu_layers;
    r.cpu_moe_layers = preset.cpu_moe_layers;
    r.cpu_moe_all = preset.cpu_moe_all;
    r.roles = {std::string(role)};
    r.context_tokens = kept;
    r.manual = true;
    instances.push_back(std::move(r));
  }

  // Afterwards the instances of this model hold the role and no others do. An instance left
  // without a role stays in the list.
  for (auto& r : instances) {
    if (same(r.model_file)) {
      if (!has_role(r, role)) r.roles.emplace_back(role);
    } else {
      std::erase(r.roles, role);
    }
  }

  // A saved placement is updated when there is one and never added. Zero or one GPU counts as
  // "single", two or more as "multi".
  auto placement = std::find_if(file.placements.begin(), file.placements.end(),
                                [&](const SavedPlacement& p) { return same(p.model_file); });
  if (placement != file.placements.end()) {
    placement->backend = preset.backend;
    placement->gpu_ids = preset.gpu_ids;
    placement->split_mode = preset.split_mode;
    placement->tensor_split = preset.tensor_split;
    placement->gpu_layers = preset.gpu_layers;
    placement->context_tokens = kept;
    placement->mode = preset.gpu_ids.size() < 2 ? "single" : "multi";
    placement->manual = true;
  }
  return kept;
}

std::optional<InstanceRecord> find_shared_instance(const std::vector<InstanceRecord>& instances,
                                                   std::string_view model_file, std::string_view role) {
  const std::string key = model_file_key(model_file);
  for (const auto& r : instances) {
    if (model_file_key(r.model_file) != key) continue;
    // With `role` "agent", roles {"agent"} or {} are passed over, while {"agent", "x"} matches.
    // The result is a copy, so changing it does not change the list.
    if (std::any_of(r.roles.begin(), r.roles.end(), [&](const std::string& x) { return x != role; })) return r;
  }
  return std::nullopt;
}

bool instances_overlap(std::string_view model_a, const std::vector<std::string>& gpus_a, std::string_view model_b,
                       const std::vector<std::string>& gpus_b) {
  if (model_file_key(model_a) == model_file_key(model_b)) return true;
  if (gpus_a.empty() || gpus_b.empty()) return true;
  // One shared id is enough: {"g0", "g1"} and {"g1"} collide.
  return std::any_of(gpus_a.begin(), gpus_a.end(),
                     [&](const std::string& g) { return std::find(gpus_b.begin(), gpus_b.end(), g) != gpus_b.end(); });
}

}  // namespace mvd
