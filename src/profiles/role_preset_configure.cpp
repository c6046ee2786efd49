/*
 * Changes which model serves a role by updating the placement file and the runtime selection as
 * one step. role_preset_configure runs every check first, then snapshots both files, writes the
 * journal, and only then lets apply_role_binding touch them. A failure while applying restores the
 * snapshot, and the journal is removed last on either path. The order matters: the journal must be
 * on disk before the first write and must outlive the last one.
 */
#include "profiles/role_preset_configure.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "app/message_catalog.hpp"
#include "hardware/placement_store.hpp"
#include "ipc/command_registry.hpp"
#include "platform/atomic_file.hpp"
#include "profiles/config_snapshot.hpp"
#include "profiles/preset_binding.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/runtime_selection.hpp"

namespace mvd {
namespace {

// set_role_fields has one branch for each of these names. A name added here alone would pass
// is_model_role and then leave the runtime selection unchanged.
constexpr std::array<std::string_view, 4> kRoles = {"front", "agent", "vision", "fast"};

// stat follows links, so a link to a regular file counts. A folder, a missing file or a failed
// lookup gives false.
bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The placement an instance runs with; runtime, GPU mode, context and
// offload profile may differ between the roles of one instance.
bool same_placement(const InstanceRecord& a, const InstanceRecord& b) {
  return a.backend == b.backend && a.gpu_ids == b.gpu_ids && a.split_mode == b.split_mode &&
         a.tensor_split == b.tensor_split && a.gpu_layers == b.gpu_layers && a.cpu_weights == b.cpu_weights &&
         a.cpu_moe_layers == b.cpu_moe_layers && a.cpu_moe_all == b.cpu_moe_all;
}

// An empty model id is what unbinds a role. Taking a role off with a known preset keeps that
// preset's runtime and clears only the model; without a preset the runtime falls back to the local
// one.
RoleBinding binding_for(bool enabled, const std::optional<AgentPreset>& preset) {
  if (!preset) return {std::string(kLocalRuntimeId), ""};
  return {preset->runtime_id, enabled ? preset->model_file : std::string()};
}

// The front and agent roles are stored twice, as a binding and as a plain model field, and both
// must change together. An unknown role changes nothing.
void set_role_fields(RuntimeStore& store, std::string_view role, const RoleBinding& binding) {
  if (role == "front") {
    store.front_role = binding;
    store.front_model = binding.model_id;
  } else if (role == "agent") {
    store.agent_role = binding;
    store.coding_model = binding.model_id;
  } else if (role == "vision") {
    store.vision_role = binding;
  } else if (role == "fast") {
    store.fast_role = binding;
    // Derived from the binding, so taking the role off, which passes an empty model id, also
    // clears this flag.
    store.fast_configured = !binding.model_id.empty();
  }
}

}  // namespace

bool is_model_role(std::string_view role) { return std::find(kRoles.begin(), kRoles.end(), role) != kRoles.end(); }

Result<void> update_role_instances(bool enabled, const std::optional<AgentPreset>& preset, std::string_view role) {
  return edit_placement_file([&](PlacementFile& file) -> Result<void> {
    if (enabled) {
      if (!preset) return fail(std::string(kPresetWithoutModelText));
      TRY(bind_preset_role(file, *preset, 0, role));
      return {};
    }
    // Goes through all instances, not just one preset's, so the role can be removed without
    // knowing which preset gave it. The instances stay in the file even when their role list
    // becomes empty.
    for (auto& instance : file.instances) std::erase(instance.roles, std::string(role));
    return {};
  });
}

// Placement is saved before the selection, and nothing here undoes the first save if a later step
// fails. role_preset_configure covers that with its snapshot.
Result<RuntimeSettingsView> apply_role_binding(bool enabled, const std::optional<AgentPreset>& preset,
                                               std::string_view role) {
  TRY(update_role_instances(enabled, preset, role));
  const RoleBinding binding = binding_for(enabled, preset);
  const auto path = runtime_selection_path();
  if (!path) return fail(i18n_translate("runtime.unavailable"));
  RuntimeStore store = TRY(RuntimeStore::load(path));
  set_role_fields(store, role, binding);
  TRY(RuntimeStore::save(*path, store));
  return runtime_settings_get_body();
}

Result<RuntimeSettingsView> role_preset_configure(const std::string& id, const std::string& role, bool enabled) {
  if (!is_model_role(role)) return fail(std::string(kUnknownRoleText));
  // Held in a local until the function returns, so it spans the checks, both writes and any
  // restore.
  auto guard = PresetChangeGuard::take(kRoleChangeBusyText);
  if (!guard) return fail(guard.message());

  // One model in use refuses the change, whichever role was asked for.
  for (const auto& model : running_instance_models()) {
    if (model_in_use(model)) return fail(std::string(kRoleReplyRunningText));
  }
  const PresetFile::Loaded presets = TRY(PresetFile::load());
  std::optional<AgentPreset> preset;
  const auto& list = presets.file.presets;
  if (auto found = std::find_if(list.begin(), list.end(), [&](const AgentPreset& p) { return p.id == id; });
      found != list.end()) {
    preset = *found;
  }
  // Only enabling needs the preset and its model file. A role can still be taken off when the id
  // matches no stored preset.
  if (enabled && !preset) return fail(std::string(kRolePresetMissingText));
  if (enabled && !regular_file(preset->model_file)) return fail(std::string(kRoleModelMissingText));

  // The conflict test and the binding key every instance's model file.
  ModelFileKeyScope keys;
  const auto instances = load_instance_records();
  if (enabled) {
    // Tries the preset on a copy of the shared instance. If that would turn its gpu_layers from 40
    // to 20, say, the change is refused, because the other role's placement would move too; a
    // different context alone passes.
    if (auto shared = find_shared_instance(instances, preset->model_file, role)) {
      InstanceRecord placed = *shared;
      apply_preset_to_instance(placed, *preset);
      if (!same_placement(*shared, placed)) return fail(std::string(kRoleConflictText));
    }
  }

  // The file save_placement_file writes, wherever MVD_MODEL_PLACEMENT puts it.
  const auto placement_path = placement_file_path();
  if (!placement_path) return fail(std::string(kRolePlacementPathText));
  const auto selection_path = runtime_selection_path();
  if (!selection_path) return fail(std::string(kRoleSelectionPathText));
  // Taken before anything is written, since this is the state that both the journal and the
  // restore below rely on.
  const ConfigSnapshot snapshot = TRY(snapshot_files({*placement_path, *selection_path}));

  // Journalled, and flushed, before the first write: a process ended
  // half-way is put back at the next start.
  const auto journal = preset_change_journal_path();
  if (!journal) return fail(std::string(kRolePlacementPathText));
  TRY(write_change_journal(*journal, snapshot));

  // With the journal on disk, the dated copy and both saves share one flush
  // of their folder, made before the journal goes; each file's own bytes
  // are still flushed before its rename.
  auto applied = [&]() -> Result<RuntimeSettingsView> {
    platform::FolderFlushBatch batch;
    // The copy first: the placement file is replaced next, by the save or
    // by the restore.
    if (auto copy = backup_placement_file_before_replace(); !copy) return std::move(copy).error();
    auto out = apply_role_binding(enabled, preset, role);
    // A flush error is reported only when the binding itself succeeded; otherwise the earlier
    // error is kept as the answer.
    if (auto flushed = batch.finish(); out && !flushed) return std::move(flushed).error();
    return out;
  }();
  if (!applied) {
    // Restores before the journal goes, so a process that ends during the restore still leaves the
    // journal behind. An error from the restore replaces the one that caused it.
    auto restored = restore_snapshot(snapshot);
    remove_change_journal(*journal);
    if (!restored) return fail(restored.error().message);
    return applied;
  }
  remove_change_journal(*journal);
  return applied;
}

void bind_role_preset_commands(ipc::CommandRegistry& registry) {
  registry.bind(
      "role_preset_configure",
      [](std::string id, std::string role, bool enabled) { return role_preset_configure(id, role, enabled); },
      ipc::arg<std::string>("id"), ipc::arg<std::string>("role"), ipc::arg<bool>("enabled"));
}

}  // namespace mvd
