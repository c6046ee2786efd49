// The GPU inventory's view of the managed runtime package over the
// candidate folders: its backends and the "amd" (Vulkan) build's
// executable. Installed at start-up as the inventory's package lookup.
#pragma once

#include "hardware/gpu_inventory.hpp"

namespace mvd {

RuntimePackageFacts managed_runtime_package_facts();

}  // namespace mvd
