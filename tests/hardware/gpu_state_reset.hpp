// The process's kept GPU state (the Vulkan listing, the use table, the NVIDIA
// library seam), put back as in a fresh process when a test starts and ends:
// the tests of the suite share one process.
#pragma once

#include "hardware/gpu_inventory.hpp"
#include "hardware/gpu_use.hpp"
#include "platform/nvml.hpp"

namespace mvd::test {

inline void reset_gpu_state() {
  reset_runtime_vulkan_devices_for_tests();
  reset_gpu_use_for_tests();
  platform::set_nvml_library_for_tests("");
}

}  // namespace mvd::test
