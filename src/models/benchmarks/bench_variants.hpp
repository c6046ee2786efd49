// The launch variants of a benchmark: which variants a run tries (the
// standard plan, the advanced plan, the tuning variants), a stored result
// turned back into a variant, and what a variant launches with: its tuning
// key, its llama-server arguments (or the word that refuses them) and its
// one environment variable. Pure computation over the GPU inventory, the
// runtime's Vulkan device list and the model's saved placement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hardware/gpu_inventory.hpp"
#include "hardware/placement_store.hpp"
#include "models/benchmarks/benchmark_records.hpp"

namespace mvd {

struct BenchVariant {
  std::string backend;  // "cuda" or "vulkan"
  std::vector<std::string> gpu_ids;
  std::string label;       // short GPU names joined by " + "
  std::string split_mode;  // "none", or "row", "tensor", "layer" for two GPUs or more
  std::vector<std::uint32_t> tensor_split;
  std::string flash_attn;    // "", "on", "off"
  std::string cache_type_k;  // "", "q8_0", "f16"
  std::string cache_type_v;
  std::string fit = "off";
  std::string kind;  // "standard", "baseline", "placement", "split", "tuning", "winner"
  std::uint32_t context = 0;
  std::uint32_t gpu_layers = 0;
  std::uint32_t batch = 0;  // 0: not passed
  std::uint32_t ubatch = 0;
  std::int32_t threads = -1;  // -1: not passed
  friend bool operator==(const BenchVariant&, const BenchVariant&) = default;
};

using VulkanDevices = std::vector<RuntimeVulkanDevice>;

BenchVariant new_bench_variant(std::string backend, const std::vector<GpuDevice>& gpus, std::uint32_t context,
                               std::uint32_t gpu_layers, std::string split_mode, std::vector<std::uint32_t> tensor_split,
                               std::string kind);

// Not an Intel GPU, and compatible or named in the Vulkan device list.
bool bench_gpu_usable(const GpuDevice& gpu, const VulkanDevices& vulkan);
// size × 55 ÷ 100 + 512 MiB, stopping at the largest value.
std::uint64_t bench_full_offload_threshold(std::uint64_t file_size);
// 64 layers when the GPU holds the threshold, else 24.
std::uint32_t bench_gpu_layers(const GpuDevice& gpu, std::uint64_t file_size);
// The usable GPU with the most memory from `first` on; a later one wins a tie.
std::size_t largest_usable_gpu(const std::vector<GpuDevice>& inventory, std::size_t first,
                               const VulkanDevices& vulkan);

std::vector<BenchVariant> standard_bench_plan(const std::vector<GpuDevice>& inventory, const VulkanDevices& vulkan,
                                              std::uint64_t file_size);
// At most five variants.
std::vector<BenchVariant> advanced_bench_plan(const std::vector<GpuDevice>& inventory, const VulkanDevices& vulkan,
                                              std::uint64_t file_size, const std::optional<SavedPlacement>& saved);
// Flash attention on; q8_0 caches; batch 1024 with ubatch 256.
std::vector<BenchVariant> tuning_variants(const BenchVariant& base);
BenchVariant variant_from_record(const BenchRecord& record);
std::string bench_tuning_key(const BenchVariant& variant);

// The arguments after the model, host and port, or the word that refuses
// the variant ("backend", "bounds", "split", "flash", "cache", "batch",
// "unsafe").
struct BenchLaunchArgs {
  std::vector<std::string> args;
  std::string refusal;
  bool ok() const { return refusal.empty(); }
};
BenchLaunchArgs bench_launch_args(const BenchVariant& variant);
// True when a whole argument is "--mmap", "--load-mode", "4070" or "1080",
// or begins with "--mmap=" or "--load-mode="; digits inside a longer number
// do not count.
bool launch_args_unsafe(const std::vector<std::string>& args);
// GGML_VK_VISIBLE_DEVICES for Vulkan, else CUDA_VISIBLE_DEVICES.
std::pair<std::string, std::string> bench_launch_env(const BenchVariant& variant,
                                                     const std::vector<GpuDevice>& inventory,
                                                     const VulkanDevices& vulkan);

}  // namespace mvd
