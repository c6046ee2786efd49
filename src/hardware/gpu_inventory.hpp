// The machine's GPUs as the managed runtime can use them: the NVIDIA
// management library's devices, then the DRM adapters (AMD and Intel, and
// NVIDIA only when the library listed none), each with its backend or the
// reason it cannot be used ("compute", "driver", "package"), rescued through
// the runtime's own Vulkan listing when the CUDA build cannot drive an
// NVIDIA card, and the models the GPU use table records on it. Recomputed
// on every call and never fails; only the Vulkan listing is kept, computed
// once per process.
//
// This library sits below the runtime host, so what the inventory needs of
// the managed runtime package comes through a lookup installed at start-up;
// without one the package counts as absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec/codec.hpp"

namespace mvd {

struct GpuDevice {
  std::string id;      // "nvidia-<index>", or "<vendor>-<devices listed before it>"
  std::string vendor;  // "nvidia", "amd", "intel"
  std::string name;
  std::uint64_t vram_bytes = 0;
  std::optional<std::uint64_t> vram_free_bytes;  // NVML devices only
  std::string compute_capability;                // "major.minor", NVML devices only
  std::string driver;                            // NVIDIA devices only
  bool compatible = false;
  std::string reason;   // "", "compute", "driver", "package"
  std::string backend;  // "cuda", "vulkan", "amd" when compatible
  std::uint32_t device_index = 0;
  std::vector<std::string> active_models;
  friend bool operator==(const GpuDevice&, const GpuDevice&) = default;
  static constexpr auto json_fields() {
    using D = GpuDevice;
    return codec::record<D>(
        "GpuDevice", codec::field("id", &D::id), codec::field("vendor", &D::vendor), codec::field("name", &D::name),
        codec::field("vram_bytes", &D::vram_bytes), codec::nullable("vram_free_bytes", &D::vram_free_bytes),
        codec::field("compute_capability", &D::compute_capability), codec::field("driver", &D::driver),
        codec::field("compatible", &D::compatible), codec::field("reason", &D::reason),
        codec::field("backend", &D::backend), codec::field("device_index", &D::device_index),
        codec::field("active_models", &D::active_models));
  }
};

inline constexpr std::string_view kDriverMinimum = "580";
inline constexpr std::string_view kCudaRuntime = "12.4";
inline constexpr std::string_view kRuntimeBuild = "b10793";

struct GpuInventory {
  std::string driver_installed;
  std::string driver_minimum{kDriverMinimum};
  std::string driver_recommended;
  std::string driver_status = "unknown";  // "compatible", "too_old", "unknown"
  bool recommended_defined = false;
  std::string cuda_runtime{kCudaRuntime};
  std::string runtime_version{kRuntimeBuild};
  bool single_model_split = false;
  std::vector<GpuDevice> gpus;
  static constexpr auto json_fields() {
    using I = GpuInventory;
    return codec::record<I>(
        "GpuInventory", codec::field("driver_installed", &I::driver_installed),
        codec::field("driver_minimum", &I::driver_minimum), codec::field("driver_recommended", &I::driver_recommended),
        codec::field("driver_status", &I::driver_status), codec::field("recommended_defined", &I::recommended_defined),
        codec::field("cuda_runtime", &I::cuda_runtime), codec::field("runtime_version", &I::runtime_version),
        codec::field("single_model_split", &I::single_model_split), codec::field("gpus", &I::gpus));
  }
};

// What the inventory needs of the managed runtime package.
struct RuntimePackageFacts {
  std::vector<std::string> backends;                   // of "cpu", "nvidia", "amd"
  std::optional<std::filesystem::path> amd_executable;  // the Vulkan build
  bool holds(std::string_view backend) const;
};
using RuntimePackageLookup = std::function<RuntimePackageFacts()>;
// Installed once at start-up, before any command runs.
void install_runtime_package_lookup(RuntimePackageLookup lookup);

// Blocking (loads a library, starts the runtime's device listing once per
// process); never fails.
GpuInventory collect_gpu_inventory();
// What the command answers when its job breaks down: no GPU, the fixed
// values and single_model_split true.
GpuInventory fallback_gpu_inventory();

// "unknown" for a blank text, else "compatible" or "too_old" against "580",
// comparing the runs of ASCII digits as numbers.
std::string nvidia_driver_status(std::string_view driver);
// The ASCII letters and digits of the text, lower-cased.
std::string alnum_lower_key(std::string_view text);
// True when at least two compatible Vulkan GPUs each hold their share of
// 1024 of the summed memory plus 512 MiB.
bool single_model_split(const std::vector<GpuDevice>& gpus);

struct RuntimeVulkanDevice {
  std::uint32_t index = 0;
  std::string name;
  friend bool operator==(const RuntimeVulkanDevice&, const RuntimeVulkanDevice&) = default;
};
// The "Vulkan<n>: <name> (...)" lines of the runtime's --list-devices text.
std::vector<RuntimeVulkanDevice> parse_vulkan_device_lines(std::string_view text);
// The amd build's device listing, run once per process (concurrent first
// callers wait for that one run), for at most 3 s and 1 MiB per stream; a
// run that fails or overruns gives the empty list, kept as well.
std::vector<RuntimeVulkanDevice> runtime_vulkan_devices();
// Forgets the kept listing, so that the next call runs it again (tests
// sharing one process).
void reset_runtime_vulkan_devices_for_tests();

}  // namespace mvd
