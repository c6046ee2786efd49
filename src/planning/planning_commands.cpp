#include "planning/planning_commands.hpp"

#include "ipc/command_registry.hpp"
#include "planning/local_backend.hpp"
#include "runtime/launch_neighbours.hpp"

namespace mvd {

void bind_planning_commands(ipc::CommandRegistry& registry, RunTime& run_time) {
  registry.bind_blocking("local_backend_status", run_time, [] { return sample_local_backend_status(); });
}

void install_planning_neighbours() {
  LaunchNeighbours n = launch_neighbours();
  n.local_backend_fit = [](const LocalRuntimeConfig& config, std::uint64_t model_size) {
    const LocalBackendFit fit = local_backend_fit(config, model_size);
    return BackendFit{fit.effective_backend, fit.compatibility};
  };
  set_launch_neighbours(std::move(n));
}

}  // namespace mvd
