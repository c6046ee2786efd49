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
// blocking pool; the board and hardware choices; the automatic
// configuration's three commands.
void bind_planning_commands(ipc::CommandRegistry& registry, RunTime& run_time);
// The launcher's back end verdict, GPU rows, memory check, GPU proof and
// two-GPU split from this machine's planning, in place before any command
// can start a server.
void install_planning_neighbours();

}  // namespace mvd
