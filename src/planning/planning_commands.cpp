/*
 * Connects the planning code to its callers: commands are bound in the registry, and function
 * tables are handed to the launcher and to the runtime resolution. The command handlers only pass
 * arguments on and shape the answer, while the installed functions adapt planning results to the
 * types their callers expect. GPU rows come from the same two calls in both tables, so launch and
 * resolution work from rows built the same way.
 */
#include "planning/planning_commands.hpp"

#include "hardware/gpu_inventory.hpp"
#include "ipc/command_registry.hpp"
#include "planning/auto_config_commands.hpp"
#include "planning/gpu_identification.hpp"
#include "planning/gpu_isolation.hpp"
#include "planning/hardware_board.hpp"
#include "planning/hardware_configure.hpp"
#include "planning/launch_memory_check.hpp"
#include "planning/local_backend.hpp"
#include "planning/offload_commands.hpp"
#include "planning/two_gpu_migration.hpp"
#include "runtime/instance_registry.hpp"
#include "runtime/launch_neighbours.hpp"
#include "runtime/runtime_resolution.hpp"

namespace mvd {

void bind_planning_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  bind_auto_config_commands(registry, run_time);
  registry.bind_blocking("local_backend_status", run_time, [] { return sample_local_backend_status(); });
  // Both answer on the command thread; the board is written compact.
  registry.bind("hardware_board", [] { return ipc::JsonText{planning::write_hardware_board(planning::hardware_board())}; });
  // Success answers with the resulting board, in the same JSON form as hardware_board, so both
  // answers can be read alike; a failure passes the planning's own error through.
  registry.bind(
      "hardware_configure",
      [](const HardwareChoice& choice) -> Result<ipc::JsonText> {
        auto board = planning::hardware_configure(choice);
        if (!board) return std::move(board).error();
        return ipc::JsonText{planning::write_hardware_board(*board)};
      },
      ipc::arg<HardwareChoice>("choice"));
  // The quoted argument names belong to the command's interface and are independent of the C++
  // parameter names; renaming one breaks its callers.
  registry.bind(
      "offload_profile_status",
      [](const std::string& model_file) { return planning::offload_profile_status(model_file); },
      ipc::arg<std::string>("modelFile"));
  registry.bind(
      "apply_offload_for_model",
      [](const std::string& model_file, const std::string& profile) {
        return planning::apply_offload_for_model(model_file, profile);
      },
      ipc::arg<std::string>("modelFile"), ipc::arg<std::string>("profile"));
  // Follows the pattern of hardware_configure: the error as it is, or the whole board after the
  // change.
  registry.bind(
      "accept_multi_migration",
      [](const std::string& instance_id) -> Result<ipc::JsonText> {
        auto board = planning::accept_multi_migration(instance_id);
        if (!board) return std::move(board).error();
        return ipc::JsonText{planning::write_hardware_board(*board)};
      },
      ipc::arg<std::string>("instanceId"));
}

void install_planning_neighbours() {
  // Works on a copy of the current table and stores it back at the end, so entries not assigned
  // here keep the value they had.
  LaunchNeighbours n = launch_neighbours();
  n.local_backend_fit = [](const LocalRuntimeConfig& config, std::uint64_t model_size) {
    const LocalBackendFit fit = local_backend_fit(config, model_size);
    return BackendFit{fit.effective_backend, fit.compatibility, fit.need_bytes, fit.room_bytes};
  };
  // The inventory is collected at each call, not at installation, so the rows follow the GPUs
  // found at that moment.
  n.plan_gpu_rows = [] { return planning::plan_gpu_entries(collect_gpu_inventory().gpus); };
  // The plans of running instances are also read when the check runs, so servers started after
  // installation are counted. The estimate function is passed in as an argument of the check.
  n.launch_memory_check = [](const InstanceRecord& r, const std::vector<PlanGpuRow>& rows, bool try_anyway,
                              std::uint64_t model_size, std::uint64_t machine_memory) {
    return planning::launch_memory_check(r, rows, try_anyway, model_size, machine_memory, running_instance_plans(),
                                         planning::planned_estimate);
  };
  n.prove_requested_gpu = planning::prove_requested_gpu;
  n.multi_gpu_split_args = planning::multi_gpu_split_args;
  set_launch_neighbours(std::move(n));
  // The runtime resolution asks the same rows and proofs for its executable.
  GpuPlanningHooks hooks;
  hooks.plan_rows = [] { return planning::plan_gpu_entries(collect_gpu_inventory().gpus); };
  // Adapts the launcher's proof to a narrower question: the back end word becomes a vendor, or ""
  // when it has none, and only the executable's path is kept from the proof. No proof gives no
  // path.
  hooks.prove_requested_gpu = [](const std::vector<RuntimeDeviceProbe>& probes,
                                 std::string_view backend) -> std::optional<std::filesystem::path> {
    const auto proof = planning::prove_requested_gpu(probes, backend_vendor(backend).value_or(""), std::nullopt);
    if (!proof) return std::nullopt;
    return std::filesystem::path(proof->executable);
  };
  set_gpu_planning_hooks(std::move(hooks));
}

}  // namespace mvd
