/*
 * Applies one hardware choice to the instance list inside a single edit of the placement store,
 * then rebuilds the board from what was saved. hardware_configure makes the checks that need no
 * record, and change_instances routes the action: a choice without an instance id goes to the role
 * action, "apply" edits the named record, "share" moves a role to it, and other actions require
 * that the record already holds the role. The helpers change a working copy of the records, which
 * reaches the file object after they have succeeded.
 */
#include "planning/hardware_configure.hpp"

#include <algorithm>

#include "hardware/role_instances.hpp"
#include "models/gguf/gguf_metadata.hpp"
#include "planning/launch_arguments.hpp"
#include "planning/offload_profiles.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_args.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd::planning {
namespace {

// A profile that sets a layer count and leaves both cpu_moe settings off; apply_offload_profile
// lets such a profile overwrite the record's own layer count.
bool pure_layer_profile(const OffloadProfile& p) { return p.cpu_moe_layers == 0 && p.gpu_layers != 0 && !p.cpu_moe_all; }

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

Result<void> share_role(std::vector<InstanceRecord>& records, InstanceRecord& target, const HardwareChoice& c,
                        const RoleAssignments& roles) {
  // Sharing needs an existing assignment of this role to the same runtime and model. Unreadable
  // assignments count as no match, so the role is refused rather than moved on a guess.
  const bool bound = !roles.unreadable && std::any_of(roles.list.begin(), roles.list.end(), [&](const RoleAssignment& a) {
    return a.role == c.role && a.runtime_id == target.runtime_id && model_paths_equal(a.model_file, target.model_file);
  });
  if (!bound) return fail("Ce rôle doit d\u2019abord utiliser le même modèle et runtime dans IA & Modèles.");
  // The role is removed from every record, the target included, before it is added. It therefore
  // ends up on one instance and once in its list, even if the target already had it.
  for (auto& r : records) drop_matching_strings(r.roles, c.role);
  target.roles.push_back(c.role);
  drop_matching_strings(target.excluded_roles, c.role);
  return {};
}

// The id of the instance it changed is not needed here.
Result<void> role_action(std::vector<InstanceRecord>& records, const HardwareChoice& c, const std::string& gpu_id) {
  auto done = apply_role_action(records, c.role, c.model_file, gpu_id, c.cpu_weights, c.context_tokens, c.action);
  if (!done) return std::move(done).error();
  return {};
}

Result<void> change_instances(std::vector<InstanceRecord>& records, const HardwareChoice& c,
                              const RoleAssignments& roles) {
  const std::string gpu_id = c.gpu_id.value_or("");
  if (c.instance_id.empty())
    return role_action(records, c, gpu_id);
  const auto found =
      std::find_if(records.begin(), records.end(), [&](const InstanceRecord& r) { return r.id == c.instance_id; });
  if (found == records.end()) return fail("Instance introuvable. Actualisez le panneau.");
  // A reference into `records`, valid while the vector is not resized; the role action, which
  // receives the whole vector, is called last for that reason.
  InstanceRecord& target = *found;
  if (c.action == "apply") {
    // hardware_configure checked the context against the model named in the choice. This checks it
    // against the record's own model, which may be a different file.
    if (auto ok = validate_context_tokens(target.model_file, c.context_tokens); !ok) return ok;
    if (!c.offload_profile.empty())
      if (auto ok = apply_offload_profile(target, c.offload_profile); !ok) return ok;
    return apply_hardware_choice(target, c);
  }
  if (c.action == "share") return share_role(records, target, c, roles);
  if (!contains(target.roles, c.role)) return fail("Ce rôle n\u2019appartient pas à cette instance");
  return role_action(records, c, gpu_id);
}

}  // namespace

void drop_matching_strings(std::vector<std::string>& list, std::string_view text) {
  std::erase_if(list, [&](const std::string& s) { return s == text; });
}

Result<void> apply_offload_profile(InstanceRecord& r, const std::string& profile) {
  const auto caps = runtime_capabilities_for_backend(r.backend);
  const std::filesystem::path model(r.model_file);
  const auto blocks = models::gguf_metadata_u32(model, "block_count");
  const auto experts = models::gguf_metadata_u32(model, "expert_count");
  const auto options = offload_profiles(blocks.has_value(), blocks.value_or(0), experts.has_value(),
                                        experts.value_or(0), caps.supports_gpu_layers, caps.supports_cpu_moe,
                                        caps.supports_n_cpu_moe);
  const auto option =
      std::find_if(options.begin(), options.end(), [&](const OffloadProfile& o) { return o.id == profile; });
  if (option == options.end()) return fail("Profil inconnu.");
  if (!option->available)
    return fail(option->unavailable_reason.empty() ? "Ce profil n\u2019est pas disponible avec ce binaire."
                                                   : option->unavailable_reason);
  // Both results are worked out before the record is touched, because the assignments below would
  // make the comparison see no difference.
  const bool pure = pure_layer_profile(*option);
  const bool changes = r.offload_profile != option->id || r.cpu_moe_layers != option->cpu_moe_layers ||
                       r.cpu_moe_all != option->cpu_moe_all || (pure && r.gpu_layers != option->gpu_layers);
  if (changes)
    if (auto copy = backup_placement_file(); !copy) return std::move(copy).error();
  r.offload_profile = option->id;
  r.cpu_moe_layers = option->cpu_moe_layers;
  r.cpu_moe_all = option->cpu_moe_all;
  // A profile with a cpu_moe setting fills in the layer count just when the record has none: a
  // record at 20 keeps 20, while one at 0 takes the profile's value. A pure layer profile replaces
  // it in both cases.
  if (pure || (r.gpu_layers == 0 && option->gpu_layers != 0)) r.gpu_layers = option->gpu_layers;
  return {};
}

Result<HardwareBoard> hardware_configure(const HardwareChoice& c) {
  if (c.action == "apply") {
    // Checked before the store is opened, so a busy model or a bad context leaves the file unread.
    // Other actions skip both checks here.
    if (model_in_use(c.model_file)) return fail("Disponible après la tâche.");
    if (auto ok = validate_context_tokens(c.model_file, c.context_tokens); !ok) return std::move(ok).error();
  }
  const auto roles = role_assignments();
  auto saved = edit_placement_file([&](PlacementFile& file) -> Result<void> {
    // With no saved instances, the list is first derived from the placements, so the choice has
    // records to work on.
    auto records = ensure_role_instances(
        file.instances.empty() ? instances_from_placements(file.placements) : file.instances, roles.list);
    // Returning here leaves `file.instances` as it was read, so a half-applied choice is dropped
    // with the local copy.
    if (auto ok = change_instances(records, c, roles); !ok) return ok;
    file.instances = std::move(records);
    return {};
  });
  if (!saved) return std::move(saved).error();
  return hardware_board();
}

}  // namespace mvd::planning
