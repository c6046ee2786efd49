#include "planning/planning_commands.hpp"

#include "hardware/gpu_inventory.hpp"
#include "ipc/command_registry.hpp"
#include "planning/gpu_identification.hpp"
#include "planning/local_backend.hpp"
#include "planning/memory_fit.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_neighbours.hpp"
#include "runtime/runtime_resolution.hpp"

namespace mvd {

void bind_planning_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking("local_backend_status", run_time, [] { return sample_local_backend_status(); });
}

InstancePlan planned_launch(const InstanceRecord& r, const std::vector<PlanGpu>& rows, bool try_anyway,
                            std::uint64_t model_size, std::uint64_t machine_memory) {
  const auto running = running_instance_plans();
  const auto plan = planning::compute_instance_plan(r, rows, running, model_size != 0, model_size, machine_memory,
                                                    planning::two_gpu_split_valid(r, rows));
  InstancePlan p = plan_settings_of(r);
  // What a later board compares with, so the instance reads as up to date.
  p.placement_signature = plan.signature;
  p.gpu_ids = plan.selected_gpu_ids;
  if (!p.gpu_ids.empty()) {
    p.first_gpu_id = p.gpu_ids.front();
    for (const auto& g : rows)
      if (g.id == p.first_gpu_id) {
        p.first_gpu_device_index = g.device_index;
        break;
      }
  }
  p.backend = plan.backend;
  bool running_already = false;
  for (const auto& e : running) running_already = running_already || e.instance_id == r.id;
  if (!running_already && plan.estimate.others != 0 && !try_anyway) p.refusal = kUnconfirmedBesideOthers;
  return p;
}

void install_planning_neighbours() {
  LaunchNeighbours n = launch_neighbours();
  n.local_backend_fit = [](const LocalRuntimeConfig& config, std::uint64_t model_size) {
    const LocalBackendFit fit = local_backend_fit(config, model_size);
    return BackendFit{fit.effective_backend, fit.compatibility};
  };
  n.plan_gpu_rows = [] { return planning::plan_gpu_entries(collect_gpu_inventory().gpus); };
  n.launch_memory_check = planned_launch;
  n.prove_requested_gpu = [](const std::vector<RuntimeDeviceProbe>& probes, std::string_view vendor,
                             const std::optional<PlanGpu>& wanted) {
    return planning::prove_requested_gpu(probes, vendor, wanted ? std::optional<std::string>(wanted->id) : std::nullopt);
  };
  set_launch_neighbours(std::move(n));
  // The runtime resolution asks the same rows and proofs for its executable.
  GpuPlanningHooks hooks;
  hooks.plan_rows = [] { return planning::plan_gpu_entries(collect_gpu_inventory().gpus); };
  hooks.prove_requested_gpu = [](const std::vector<RuntimeDeviceProbe>& probes,
                                 std::string_view backend) -> std::optional<std::filesystem::path> {
    const auto proof = planning::prove_requested_gpu(probes, backend_vendor(backend).value_or(""), std::nullopt);
    if (!proof) return std::nullopt;
    return std::filesystem::path(proof->executable);
  };
  set_gpu_planning_hooks(std::move(hooks));
}

}  // namespace mvd
