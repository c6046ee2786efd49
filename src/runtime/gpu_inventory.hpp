// The machine's GPUs as nvidia-smi lists them (none without it; a GPU is
// compatible from compute capability 6.1), and the
// greedy assignment of models to GPUs that the model restore stores for
// calibration and the hardware view: models spread over free GPUs first,
// largest model to the largest GPU that holds it with 512 MiB to spare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mvd {

struct GpuDevice {
  std::string id;  // "nvidia-" + index
  std::string name;
  std::string vendor;   // "nvidia"
  std::string backend;  // "cuda"
  std::uint64_t vram_bytes = 0;
  std::optional<std::uint64_t> vram_free_bytes;
  std::uint32_t device_index = 0;
  bool compatible = true;
  bool usable = true;
};

struct GpuInventory {
  std::vector<GpuDevice> gpus;
};

// Never fails: an empty list when nvidia-smi is missing, says nothing usable
// or takes more than 5 s.
GpuInventory collect_gpu_inventory();
// The devices of nvidia-smi's "index, name, memory.total, memory.free,
// compute_cap" lines (MiB); a line whose capability does not read is left
// out, a memory figure that does not read is 0 (total) or unknown (free).
std::vector<GpuDevice> parse_gpu_inventory_lines(std::string_view text);

// The name trimmed, every leading "NVIDIA " then "GeForce " removed, trimmed again.
std::string short_gpu_name(std::string_view name);

// The inventory names of the GPUs that the model's saved two-GPU placement
// names; empty without one or when the placement file cannot be read.
std::vector<std::string> saved_multi_gpu_devices(std::string_view model_file);

struct GpuAssignmentRow {
  std::string model;
  std::string gpu_id;
  std::string gpu_name;
  std::string backend;  // the GPU's, "cuda" when empty
  std::uint32_t device_index = 0;
  friend bool operator==(const GpuAssignmentRow&, const GpuAssignmentRow&) = default;
};

std::vector<GpuAssignmentRow> assign_models_to_gpus(const std::vector<std::pair<std::string, std::uint64_t>>& models,
                                                    const std::vector<GpuDevice>& gpus);
// Replaces the stored assignment with the assignment of these models.
void refresh_gpu_model_assignment(const std::vector<std::pair<std::string, std::uint64_t>>& models,
                                  const std::vector<GpuDevice>& gpus);
std::vector<GpuAssignmentRow> stored_gpu_assignment();

}  // namespace mvd
