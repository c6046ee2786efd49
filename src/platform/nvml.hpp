// Per-process and per-device figures from the NVIDIA management library,
// loaded at run time by its soname and initialised on every call; a machine
// without the library, or any failed call, gives absent figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mvd::platform {

struct NvmlProcessUsage {
  std::optional<std::uint64_t> vram_bytes;  // summed over the devices that list the process
  std::optional<float> gpu_pct;             // SM use of the last device with a sample
  std::string device_name;                  // first device name read, trimmed
};

struct NvmlDeviceFigures {
  std::string name;  // trimmed, as the library gives it
  std::optional<std::uint64_t> vram_bytes;
  std::optional<float> gpu_pct;
};

NvmlProcessUsage nvml_process_gpu_usage(std::uint32_t pid);
// The devices whose compute processes list the pid, in index order.
std::vector<NvmlDeviceFigures> nvml_device_stats(std::uint32_t pid);

// The devices as the GPU inventory reads them. `available` is false when the
// library does not load, lacks one of the eight calls or does not start.
struct NvmlInventoryDevice {
  std::uint32_t index = 0;
  std::string name;  // "NVIDIA <index>" when the name cannot be read
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  int capability_major = 0;  // never negative
  int capability_minor = 0;
};
struct NvmlInventory {
  bool available = false;
  std::string driver;  // empty when unknown
  std::vector<NvmlInventoryDevice> devices;
};
inline constexpr unsigned kNvmlInventoryMaxDevices = 8;

// Loads, starts, reads, shuts down and unloads within the call: indices 0 to
// min(count, 8) - 1; a device without a handle or a compute capability is
// left out; a failed memory read gives 0 and 0.
NvmlInventory nvml_inventory();

// Tests point the loader at a stand-in library; empty restores the soname.
void set_nvml_library_for_tests(std::string path);

}  // namespace mvd::platform
