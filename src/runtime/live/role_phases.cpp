/*
 * Reports the phase of the local servers and brings the role models back after start-up. The phase
 * query copies registry rows under the lock, then asks the available servers for their context
 * size. The restore answers with its list at once, while a blocking job refreshes the GPU
 * assignment and then starts one thread per model.
 */
#include "runtime/live/role_phases.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "app/message_catalog.hpp"
#include "app/run_time_jobs.hpp"
#include "app/start_notices.hpp"
#include "ipc/command_registry.hpp"
#include "ipc/decoded_commands.hpp"
#include "ipc/run_time.hpp"
#include "models/context/role_context_table.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_neighbours.hpp"
#include "runtime/loopback_probes.hpp"
#include "runtime/residency.hpp"
#include "runtime/runtime_selection.hpp"
#include "runtime/start_operations.hpp"

namespace mvd {

std::vector<RolePhase> local_role_phases() {
  std::vector<RolePhase> rows;
  std::vector<std::pair<std::uint16_t, std::string>> available;
  {
    auto reg = lock_instance_registry();
    // The rows show the states as this check leaves them, so it comes before the loop.
    crash_check_all(reg);
    for (const auto& e : reg.entries()) {
      switch (e.state) {
        case InstanceState::starting:
        case InstanceState::available:
        case InstanceState::error:
        case InstanceState::stopping:
        case InstanceState::stop_failed:
          rows.push_back({e.model_file, std::string(instance_state_name(e.state)), e.last_error});
          break;
        default:
          break;
      }
      if (e.state == InstanceState::available && e.port != 0) available.emplace_back(e.port, e.model_file);
    }
  }
  // The registry lock is already released here, so a slow server delays this call but not other
  // users of the registry. A probe without an answer leaves the recorded context as it was.
  for (const auto& [port, model] : available) {
    const auto served = probe_props_n_ctx(port);
    if (!served) continue;
    if (active_context_for_model(model) != served) record_active_context(model, *served);
  }
  return rows;
}

std::vector<std::string> role_model_candidates() {
  auto store = RuntimeStore::load(runtime_selection_path());
  if (!store) return {};
  std::vector<std::string> out;
  // A model bound to two roles is listed twice here.
  for (const auto* b : {&store->front_role, &store->agent_role, &store->vision_role, &store->fast_role})
    if (b->runtime_id == kLocalRuntimeId) out.push_back(b->model_id);
  return out;
}

std::vector<std::pair<std::string, std::uint64_t>> model_file_sizes(const std::vector<std::string>& models) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const auto& m : models) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(m, ec);
    // An unreadable file counts as 0 bytes and keeps its place, so there is one entry per model,
    // in the given order.
    out.emplace_back(m, ec ? 0 : size);
  }
  return out;
}

RestoreSteps default_restore_steps() {
  // The inventory step has its default in the struct; launch has none, and calling it empty would
  // throw in the restore thread.
  RestoreSteps s;
  s.launch = [](const std::string& model) { return launch_saved_instance(model, true, true); };
  return s;
}

std::vector<std::string> residency_restore(RunTime& run_time, RestoreSteps steps) {
  const bool preload = residency_get().preload;
  auto models = residency_preload_models(preload, role_model_candidates());
  if (models.empty()) return models;
  // Sizes, inventory and thread starts may block: never on the command thread.
  run_time.spawn_blocking(
      [&run_time, models, steps = std::move(steps)]() mutable {
        // Runs before the first thread is spawned, so that no launch starts ahead of the refreshed
        // assignment.
        refresh_gpu_model_assignment(model_file_sizes(models), steps.inventory().gpus);
        for (const auto& model : models) {
          (void)run_time.spawn_thread("mvd-restore", [model, launch = steps.launch](std::stop_token) {
            // Closing may have begun between the spawn and this point.
            if (app_closing()) return;
            auto loaded = launch(model);
            // A model the preload did not bring back is told at the start,
            // with the launch's own reason.
            if (!loaded && !app_closing())
              report_start_notice(i18n_translate(
                  "start.preload_failed",
                  {{"model", std::filesystem::path(model).filename().string()}, {"reason", loaded.message()}}));
          });
        }
        return true;
      },
      [](JobOutcome<bool>) {});
  // These are the models that will be tried, not those that have loaded.
  return models;
}

void bind_role_phase_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  ipc::bind_local_role_phases(registry, [] { return local_role_phases(); });
  registry.bind("residency_restore", [&run_time] { return residency_restore(run_time); });
}

}  // namespace mvd
