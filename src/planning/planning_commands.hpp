// The planning's commands and the launcher neighbours it installs.
#pragma once

namespace mvd {

class RunTime;
namespace ipc {
class CommandRegistry;
}

// local_backend_status: the configured model's fit, one job on the
// blocking pool.
void bind_planning_commands(ipc::CommandRegistry& registry, RunTime& run_time);
// The launcher's back end verdict from this machine's planning, in place
// before any command can start a server.
void install_planning_neighbours();

}  // namespace mvd
