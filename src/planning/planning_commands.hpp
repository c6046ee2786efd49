// The planning's commands and the launcher neighbours it installs.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/launch_neighbours.hpp"

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

// local_backend_status: the configured model's fit, one job on the
// blocking pool.
void bind_planning_commands(ipc::CommandRegistry& registry, RunTime& run_time);
// The launcher's back end verdict, GPU rows and memory check from this
// machine's planning, in place before any command can start a server.
void install_planning_neighbours();

// The launcher's memory check: the instance's plan over these rows and the
// live instances, its signature the plan's. A second model while another
// instance is loaded waits for the user's confirmation.
InstancePlan planned_launch(const InstanceRecord& record, const std::vector<PlanGpu>& rows, bool try_anyway,
                            std::uint64_t model_size, std::uint64_t machine_memory);

}  // namespace mvd
