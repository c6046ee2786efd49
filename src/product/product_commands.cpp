/*
 * Wires the program together at start. It first installs the functions that some features call in
 * others, then binds the features' commands into one registry, passing the shared RunTime to those
 * that take it. Two helpers serve these installs: one holds back configuration writes while files
 * are moved or restored, the other adjusts the text of a restored runtime configuration. A second
 * entry point, run after the binding, recovers what an earlier run left unfinished, and only then
 * tidies up and reports on the state files.
 */
#include "product/product_commands.hpp"
#include "product/start_leftovers.hpp"
#include "product/state_file_notices.hpp"

#include "agent/changes/change_set_commands.hpp"
#include "agent/dependencies/dependency_commands.hpp"
#include "agent/front/image_staging_commands.hpp"
#include "agent/tasks/agent_provider_detection.hpp"
#include "agent/tasks/task_commands.hpp"
#include "agent/tasks/task_record_commands.hpp"
#include "app/app_core_commands.hpp"
#include "app/manual_backups.hpp"
#include "agent/changes/apply_journal.hpp"
#include "app/network_failure_texts.hpp"
#include "profiles/config_snapshot.hpp"
#include "browser/embedded_browser.hpp"
#include "browser/web_commands.hpp"
#include "components/agent_providers.hpp"
#include "components/guardrail_status.hpp"
#include "hardware/gpu_inventory.hpp"
#include "hardware/hardware_commands.hpp"
#include "models/benchmarks/bench_commands.hpp"
#include "models/calibration/calibration_fingerprint.hpp"
#include "models/calibration/calibration_status.hpp"
#include "models/capability/calibration_capability.hpp"
#include "models/capability/capability_commands.hpp"
#include "models/capability/role_readiness.hpp"
#include "models/catalog/catalog_refresh.hpp"
#include "models/catalog/model_catalog_view.hpp"
#include "models/context/role_context_commands.hpp"
#include "models/sources/download_state.hpp"
#include "models/sources/source_commands.hpp"
#include "models/storage/storage_apply.hpp"
#include "models/storage/storage_commands.hpp"
#include "models/storage/store_paths.hpp"
#include "orchestrator/chat_coherence.hpp"
#include "orchestrator/context_tokens.hpp"
#include "orchestrator/orchestrator.hpp"
#include "orchestrator/task_evaluation.hpp"
#include "records/codec/codec.hpp"
#include "planning/planning_commands.hpp"
#include "profiles/preset_commands.hpp"
#include "profiles/preset_store.hpp"
#include "profiles/preset_switch.hpp"
#include "profiles/role_preset_configure.hpp"
#include "profiles/profile_commands.hpp"
#include "remote/admin/remote_admin_commands.hpp"
#include "remote/ssh/ssh_commands.hpp"
#include "runtime/config_change_gate.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/live/instance_report.hpp"
#include "runtime/live/live_model_cards.hpp"
#include "runtime/clients/model_listing.hpp"
#include "runtime/clients/ollama_commands.hpp"
#include "runtime/residency.hpp"
#include "runtime/live/role_phases.hpp"
#include "runtime/local_runtime_config.hpp"
#include "runtime/managed_runtime.hpp"
#include "runtime/runtime_package_facts.hpp"
#include "runtime/runtime_commands.hpp"
#include "runtime/runtime_settings.hpp"
#include "stores/saved_state_commands.hpp"
#include "updater/update_commands.hpp"
#include "runtime/config_change_gate.hpp"
#include "voice/voice_dictation.hpp"
#include "workspace/files/workspace_commands.hpp"
#include "workspace/terminals/workspace_terminal_commands.hpp"
#include "workspace/preview/preview.hpp"
#include "workspace/preview/workspace_preview.hpp"
#include "workspace/projects/workspace_projects_commands.hpp"

namespace mvd::ipc {
namespace {

// A restored local-runtime.json keeps the program the current one names:
// the backup folder carries no proof of who wrote it.
std::optional<std::string> keep_current_program(std::string_view backup, const std::optional<std::string>& current) {
  // A nullopt means there is no replacement text: the backup does not parse, or it already agrees
  // with the current file. When a backup names program A and the current file names B, the result
  // is the backup's settings with B written in.
  auto restored = codec::from_text<LocalRuntimeConfig>(backup);
  if (!restored) return std::nullopt;
  // With no current file, or one that does not parse, this stays at its defaults, so the restored
  // text gets the default program and not the backup's.
  LocalRuntimeConfig now;
  if (current)
    if (auto read = codec::from_text<LocalRuntimeConfig>(*current)) now = std::move(read).value();
  // Both fields must agree: a backup with the same program but another developer_override is still
  // rewritten.
  if (restored->executable == now.executable && restored->developer_override == now.developer_override)
    return std::nullopt;
  // Only these two fields come from the current file; the other settings are the backup's.
  restored->executable = now.executable;
  restored->developer_override = now.developer_override;
  return codec::to_pretty(*restored);
}

// The restore's hold on the writes a preset or role change snapshots.
Result<std::shared_ptr<void>> hold_config_writes() {
  // When the hold is refused, its message becomes this function's error and the caller gets
  // nothing to keep.
  auto hold = ConfigWriteHold::take();
  if (!hold) return Error(hold.message());
  // The caller sees only a shared_ptr<void>, yet the pointer remembers the real type:
  // ConfigWriteHold's destructor runs when the last copy goes. The hold therefore lasts as long as
  // someone keeps a copy, and dropping the result at once would end it.
  return std::shared_ptr<void>(std::make_shared<ConfigWriteHold>(std::move(hold).value()));
}

}  // namespace

// The install calls stay ahead of the bind calls, and a new lookup belongs in the first group.
// Both arguments are passed on by reference and neither is owned here.
void bind_product_commands(CommandRegistry& registry, RunTime& run_time) {
  // The launcher's neighbours that live above the runtime host, and the
  // inventory's view of the runtime package, in place before any command
  // can start a server.
  install_calibration_lookup();
  install_planning_neighbours();
  install_runtime_package_lookup(managed_runtime_package_facts);
  install_calibration_capability();
  // A first preset goes by its model's name in the catalog.
  install_preset_model_names([](const std::string& model_file) { return catalog_display_name(model_file); });
  // The store refuses to remove or add files while a download or a live server uses the store;
  // a move rewrites the presets and the runtime selection under the gate of their writers.
  models::install_store_neighbours(
      {models::model_download_idle, instance_holds_model_file, running_instance_models, managed_runtime_search_dirs,
       hold_config_writes});
  // The storage neighbours above receive the same hold_config_writes, so a store move and a backup
  // restore take the same hold. The path function and keep_current_program belong together: one
  // names the file, the other adjusts its restored text.
  install_backup_neighbours({local_runtime_config_path, keep_current_program, hold_config_writes});
  // Network failures reach the page in French, naming the host.
  install_network_failure_texts();
  // A bind call without run_time needs only the registry; a feature that comes to need the runtime
  // gains the second argument here.
  bind_app_core_commands(registry);
  bind_backup_commands(registry);
  bind_saved_state_commands(registry);
  bind_task_commands(registry);
  bind_task_record_commands(registry);
  bind_image_staging_commands(registry);
  bind_dependency_commands(registry, run_time);
  bind_change_set_commands(registry, run_time);
  bind_runtime_commands(registry, run_time);
  bind_profile_commands(registry);
  bind_preset_commands(registry);
  bind_preset_switch_commands(registry, run_time);
  bind_role_preset_commands(registry);
  bind_workspace_commands(registry, run_time);
  bind_workspace_terminal_commands(registry, run_time);
  bind_runtime_settings_commands(registry);
  bind_residency_commands(registry, run_time);
  bind_model_listing_commands(registry, run_time);
  bind_capability_commands(registry, run_time);
  bind_calibration_commands(registry, run_time);
  bind_benchmark_commands(registry, run_time);
  bind_role_context_commands(registry);
  bind_context_commands(registry, run_time);
  bind_agent_provider_commands(registry);
  bind_agent_component_commands(registry, run_time);
  // The one bind call with a third argument: the detection receives its certification check from
  // here.
  bind_agent_provider_detection_commands(registry, run_time, agent_model_certified);
  bind_ollama_commands(registry, run_time);
  bind_live_card_commands(registry, run_time);
  bind_instance_report_commands(registry, run_time);
  bind_role_phase_commands(registry, run_time);
  bind_front_turn_commands(registry, run_time);
  bind_planning_commands(registry, run_time);
  bind_hardware_commands(registry, run_time);
  bind_task_evaluation_commands(registry, run_time);
  bind_model_diagnostic_commands(registry, run_time);
  (void)updater::bind_updater_commands(registry, run_time);
  bind_voice_commands(registry, run_time);
  models::bind_storage_commands(registry, run_time);
  models::bind_model_store_commands(registry);
  models::bind_model_source_commands(registry, run_time);
  bind_catalog_commands(registry, run_time);
  bind_ssh_commands(registry, run_time);
  bind_remote_admin_commands(registry, run_time);
  bind_web_commands(registry, run_time);
  bind_browser_commands(registry, run_time);
  bind_workspace_preview_commands(registry);
  bind_preview_commands(registry);
  bind_workspace_projects_commands(registry);
}

// The order of the steps matters: the four recoveries come first, because the later steps judge or
// remove things that a recovery may still use.
void recover_interrupted_work() {
  recover_interrupted_applies();
  recover_interrupted_backup_restore();
  recover_interrupted_preset_change();
  // A storage move's journal is one of those repair_journal_key looks for, so this too must run
  // before the key is judged.
  models::recover_interrupted_storage_move();
  // Acts on the journals that still wait. Run earlier, it would count journals the recoveries were
  // about to deal with, and would keep an unusable key for their sake.
  repair_journal_key();
  // Prunes safety folders by number, so a restore still to be undone could lose the one it needs
  // if this ran first.
  remove_start_leftovers();
  // Comes last so that the files are judged as the recoveries left them, and one that was just put
  // back is not reported in its earlier state.
  report_state_file_notices();
}

}  // namespace mvd::ipc
