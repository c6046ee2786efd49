// Which running model occupies which GPU (the GPU use table, filled by the
// launcher and cleared when a stop finds the process ended), the greedy
// assignment of models to GPUs that calibration and the residency restore
// use, and the one comparison of GPU names.
//
// The table and the stored assignment each have one process-wide lock, never
// held together. An operation that fails while holding a lock marks it
// broken: later writes are skipped and readers see nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hardware/gpu_inventory.hpp"

namespace mvd {

struct GpuUseEntry {
  std::string gpu_id;
  std::string model_key;
  friend bool operator==(const GpuUseEntry&, const GpuUseEntry&) = default;
};

// Appends one entry; removes nothing.
void record_model_gpu(std::string_view gpu_id, std::string_view model_key);
// Removes every entry of the model key. Keys compare exactly: two paths that
// differ in case are two files here.
void clear_model_gpus(std::string_view model_key);
// A launch: the model's earlier entries go, then one entry per GPU id (an
// empty id is not recorded).
void record_launch_gpus(std::string_view model_key, const std::vector<std::string>& gpu_ids);
// The model keys on this GPU id, in table order.
std::vector<std::string> models_on_gpu(std::string_view gpu_id);
std::vector<GpuUseEntry> gpu_use_entries();
// Makes the next table write fail while it holds the lock (tests of the
// broken mark).
void fail_next_gpu_use_write_for_tests();
// Empties the use table and the stored assignment and lifts their broken
// marks, as in a process that never launched (tests sharing one process).
void reset_gpu_use_for_tests();

struct GpuAssignmentRow {
  std::string model;
  std::string gpu_id;
  std::string gpu_name;
  std::string backend;  // the GPU's, "cuda" when empty
  std::uint32_t device_index = 0;
  friend bool operator==(const GpuAssignmentRow&, const GpuAssignmentRow&) = default;
};

using ModelSizes = std::vector<std::pair<std::string, std::uint64_t>>;

// Models spread over free GPUs first, largest model to the largest
// compatible GPU that holds it with 512 MiB to spare, stacked only once
// every GPU holds one; ties go to the later GPU in (VRAM down, id up) order.
std::vector<GpuAssignmentRow> assign_models_to_gpus(const ModelSizes& models, const std::vector<GpuDevice>& gpus);
// Replaces the stored assignment with the assignment of these models.
void refresh_gpu_model_assignment(const ModelSizes& models, const std::vector<GpuDevice>& gpus);
std::vector<GpuAssignmentRow> stored_gpu_assignment();

// Equal alnum_lower_key of both names.
bool gpu_names_match(std::string_view a, std::string_view b);

}  // namespace mvd
