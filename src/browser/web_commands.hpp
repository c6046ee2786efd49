// The page's web commands: web_fetch_page {url} and web_access_status. Both
// block on the network, so each runs as one job of the blocking pool.
#pragma once

#include "ipc/command_registry.hpp"
#include "ipc/run_time.hpp"

namespace mvd::ipc {

void bind_web_commands(CommandRegistry& registry, RunTime& run_time);

}  // namespace mvd::ipc
