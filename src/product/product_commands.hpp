// mvd_product (src/product/): the one place that binds every feature's
// commands and installs the start-up lookups. Calls every feature library.
//
// Binds every command whose body exists, in one place for the window's
// start-up and for mvd-ipc alike, so the two never differ. Each feature adds
// its bind_*_commands call here.
#pragma once

#include "ipc/command_registry.hpp"

namespace mvd {
class RunTime;
}

namespace mvd::ipc {

void bind_product_commands(CommandRegistry& registry, RunTime& run_time);

// What a run cut short left half done is undone, once the commands are bound
// (their neighbours name the stores) and before the first command: an
// application of changes, a backup's restore, a preset change. Images staged
// by runs that are over go too.
void recover_interrupted_work();

}  // namespace mvd::ipc
